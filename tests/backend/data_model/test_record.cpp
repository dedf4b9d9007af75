/*
 * Exercises the record types with GoogleTest: the ordered field mapping, record construction and
 * links, the crossing into Python, the JSON form and the status report. Most record tests fill a
 * RecordInit, hand it to Record::make and read the finished record back, so they check what
 * construction adds or derives as much as what it stores. Two small helpers supply a three-field
 * table and literal record data. Several tests are tables of cases run in a loop, with
 * SCOPED_TRACE naming the failing row where it is used.
 */
#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <thread>
#include <unordered_set>
#include <utility>

#include "backend/core/json.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/record_value.hpp"
#include "backend/python/conversion.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "backend/projects/steps/migrate_records_report/debug_info.hpp"

namespace vx {
namespace {

namespace py = pybind11;

// Builds table "T" with String fields A, B and C in that order, which the key-order checks below
// rely on. The key name is stored without being compared with the fields, so a test can pass "Z"
// to get a key that names no field.
std::shared_ptr<Table> table_abc(std::optional<std::string> pk = std::nullopt) {
  auto t = std::make_shared<Table>("T");
  for (const char* n : {"A", "B", "C"}) {
    auto f = FieldTypes::kind(FieldKindId::String).make();
    // The name has to be set before the next line moves the field into the table.
    f->name = n;
    t->fields.set(n, std::move(f));
  }
  t->primary_key_field_name = std::move(pk);
  return t;
}

// Builds data without a layout, so the keys stand in the order written; Record::make later brings
// them onto the table's layout.
RecordData data_of(std::initializer_list<std::pair<const char*, Value>> entries) {
  RecordData d;
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

std::vector<std::string> keys(const Record& r) { return r.data().keys(); }

// ---- record data --------------------------------------------------------------------

TEST(RecordData, BehavesAsAnOrderedMapping) {
  // "x" is left out of the layout on purpose: the steps below mix keys that have a slot with one
  // that has none, and both kinds must share a single order.
  auto layout = FieldLayout::make({"a", "b", "c"});
  struct Step {
    const char* op;  // "set" or "erase"
    const char* key;
    std::vector<std::string> keys_after;
  };
  // Setting a key that is present keeps its place (the second "b"), while erasing and setting it
  // again moves it to the end (the last "b"). Each row lists the full key order expected after it.
  const std::vector<Step> steps = {
      {"set", "b", {"b"}},
      {"set", "x", {"b", "x"}},
      {"set", "a", {"b", "x", "a"}},
      {"set", "b", {"b", "x", "a"}},
      {"erase", "x", {"b", "a"}},
      {"set", "c", {"b", "a", "c"}},
      {"set", "x", {"b", "a", "c", "x"}},
      {"erase", "b", {"a", "c", "x"}},
      {"set", "b", {"a", "c", "x", "b"}},
  };
  // Fields set against their slots' order, with no other key about.
  const std::vector<Step> out_of_turn = {
      {"set", "c", {"c"}},
      {"set", "a", {"c", "a"}},
      {"set", "b", {"c", "a", "b"}},
  };
  int n = 0;
  // Gives each set a fresh number through the shared counter n; an erase does not advance it.
  // Order and size are checked after every step, so a wrong intermediate state is caught where it
  // arises.
  auto run = [&n](RecordData& d, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      SCOPED_TRACE(std::string(s.op) + " " + s.key);
      if (std::string(s.op) == "set") {
        d.set(s.key, Value(++n));
      } else {
        EXPECT_TRUE(d.erase(s.key));
      }
      EXPECT_EQ(d.keys(), s.keys_after);
      EXPECT_EQ(d.size(), s.keys_after.size());
    }
  };
  RecordData other(layout);
  run(other, out_of_turn);
  // Restarting the counter makes the values predictable: in steps, b gets 1, x gets 2 and a gets
  // 3, and a is not set again, hence the Value(3) expected below. Without the reset, a would hold
  // 6.
  n = 0;
  RecordData d(layout);
  run(d, steps);
  EXPECT_FALSE(d.erase("nope"));
  EXPECT_THROW((void)d.at("nope"), KeyError);
  EXPECT_TRUE(d.at("a") == Value(3));
  // A copy must be independent: changing its "a" leaves the source at 3. Setting 3 again makes the
  // two equal, since overwriting does not disturb the key order.
  RecordData copy = d;
  copy.set("a", Value(99));
  EXPECT_TRUE(d.at("a") == Value(3));
  EXPECT_FALSE(copy == d);
  copy.set("a", Value(3));
  EXPECT_TRUE(copy == d);
}

TEST(RecordData, ManyFieldsAndTheSlotPath) {
  std::vector<std::string> names;
  std::vector<Value> values;
  for (int i = 0; i < 130; ++i) {
    names.push_back("f" + std::to_string(i));
    values.emplace_back(i);
  }
  // Values are matched to names by position, so f129 holds 129.
  RecordData d(FieldLayout::make(names), values);
  EXPECT_EQ(d.size(), 130U);
  EXPECT_TRUE(d.at("f129") == Value(129));
  EXPECT_TRUE(d.erase("f100"));
  EXPECT_EQ(d.size(), 129U);
  // The erased field has a slot between f99 and f101, yet setting it again must list it last.
  d.set("f100", Value(-1));
  EXPECT_EQ(d.keys().back(), "f100");
  // One name with no values is refused: the number of values has to match the layout.
  EXPECT_THROW(RecordData(FieldLayout::make({"a"}), {}), ValueError);
}

// ---- construction ---------------------------------------------------------------------

TEST(Record, EveryTableFieldIsPresentAndExtraKeysStay) {
  RecordInit init;
  init.table = table_abc();
  init.data = data_of({{"A", Value(1)}, {"X", Value("x")}});
  auto r = Record::make(std::move(init));
  // Keys that were given keep their order, including X, which is no table field; the missing B and
  // C are then appended as none.
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"A", "X", "B", "C"}));
  EXPECT_EQ(r->data().layout(), r->table()->record_layout());
  EXPECT_TRUE(r->data().at("B").is_none());
  EXPECT_TRUE(r->data().at("X") == Value("x"));
}

TEST(Record, PrimaryKeyDerivation) {
  struct Case {
    const char* name;
    std::optional<std::string> pk;
    RecordData data;
    ValueMap context;
    Value given;
    Value expected;
    bool data_has_key;
  };
  // The key comes from the data first. If that value is none, false, zero or an empty string, the
  // context entry of the same name is taken, as with 0 in the data and 8 in the context giving 8.
  // Where the key field exists but neither source has a value, the given 5 is replaced by none.
  // The given key survives when the table has no key or names a field it lacks.
  const Case cases[] = {
      {"from data", "A", data_of({{"A", Value(7)}}), {}, Value(), Value(7), true},
      {"context when data is none", "A", data_of({{"A", Value()}}), {{Value("A"), Value(8)}}, Value(), Value(8), true},
      {"context when data is false", "A", data_of({{"A", Value(false)}}), {{Value("A"), Value(8)}}, Value(), Value(8), true},
      {"context when data is zero", "A", data_of({{"A", Value(0)}}), {{Value("A"), Value(8)}}, Value(), Value(8), true},
      {"context when data is empty", "A", data_of({{"A", Value("")}}), {{Value("A"), Value(8)}}, Value(), Value(8), true},
      {"given key replaced", "A", data_of({}), {}, Value(5), Value(), true},
      {"pk names no field", "Z", data_of({}), {}, Value(5), Value(5), false},
      {"no pk keeps the given", std::nullopt, data_of({}), {}, Value(5), Value(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordInit init;
    init.table = table_abc(c.pk);
    init.data = c.data;
    init.context = c.context;
    init.primary_key_value = c.given;
    auto r = Record::make(std::move(init));
    EXPECT_TRUE(r->primary_key_value() == c.expected);
    // The kind is compared as well, so a value of another kind that happens to compare equal does
    // not pass.
    EXPECT_EQ(r->primary_key_value().kind(), c.expected.kind());
    // The derived key is also written into the data, so a key of 8 taken from the context must
    // show up under A.
    if (c.data_has_key) {
      EXPECT_TRUE(r->data().at("A") == c.expected);
    }
    // A key name that matches no field must not add an entry to the data.
    EXPECT_FALSE(r->data().contains("Z"));
  }
}

TEST(Record, ExplicitKeyOverwritesTheData) {
  RecordInit init;
  init.table = table_abc("A");
  init.data = data_of({{"A", Value(1)}});
  auto r = Record::make(std::move(init));
  // With A as the key field, one call has to change both the stored key and the data entry, or the
  // two would disagree.
  r->set_primary_key_value(Value("new"));
  EXPECT_TRUE(r->primary_key_value() == Value("new"));
  EXPECT_TRUE(r->data().at("A") == Value("new"));
}

TEST(Record, LinksAreMirrored) {
  auto table = table_abc();
  RecordInit s;
  s.table = table;
  auto source = Record::make(std::move(s));
  RecordInit t;
  t.table = table;
  // Just one side of the link is given; make fills in the other. The second pair below does the
  // same starting from the target.
  t.source_record = source;
  auto target = Record::make(std::move(t));
  EXPECT_EQ(source->target_record(), target);
  EXPECT_EQ(target->source_record(), source);

  RecordInit u;
  u.table = table;
  auto other_target = Record::make(std::move(u));
  RecordInit v;
  v.table = table;
  v.target_record = other_target;
  auto other_source = Record::make(std::move(v));
  EXPECT_EQ(other_target->source_record(), other_source);

  // A linked pair frees itself: the target holds its source weakly.
  std::weak_ptr<Record> weak_source = source;
  std::weak_ptr<Record> weak_target = target;
  // The init structs are still in scope here, so an owning pointer left in t.source_record would
  // keep the source alive; moving t into make is what hands it over.
  target.reset();
  source.reset();
  EXPECT_TRUE(weak_source.expired());
  EXPECT_TRUE(weak_target.expired());
}

TEST(Record, LightenKeepsTableDataAndKeyOnly) {
  auto table = table_abc("A");
  RecordInit init;
  init.table = table;
  init.data = data_of({{"A", Value(1)}, {"B", Value("b")}});
  init.context = {{Value("c"), Value(1)}};
  init.mapping_variables = {{Value("m"), Value(2)}};
  init.attachments.emplace_back("f.txt", std::nullopt, "YWJj");
  auto r = Record::make(std::move(init));
  // Gives the original a status, so that the unset status of the light record shows its report was
  // not carried over.
  r->record_report().error("bad");
  RecordInit t;
  t.table = table;
  // Links r to a target, so that the missing target on the light record means something.
  t.source_record = r;
  auto target = Record::make(std::move(t));

  auto light = r->lighten();
  EXPECT_EQ(light->table(), table);
  EXPECT_TRUE(light->data() == r->data());
  EXPECT_TRUE(light->primary_key_value() == Value(1));
  EXPECT_TRUE(light->context().empty());
  EXPECT_TRUE(light->attachments().empty());
  EXPECT_FALSE(light->attachment_metadata());
  EXPECT_TRUE(light->mapping_variables().empty());
  EXPECT_FALSE(light->source_record());
  EXPECT_FALSE(light->target_record());
  EXPECT_FALSE(light->record_report().status);
  // The light record must own its data: a change there may not reach the original.
  light->data().set("B", Value("changed"));
  EXPECT_TRUE(r->data().at("B") == Value("b"));
}

TEST(Record, IdentityNotContent) {
  auto table = table_abc();
  RecordInit a;
  a.table = table;
  a.data = data_of({{"A", Value(1)}});
  // Copied before a is moved from, so both records start with equal content and differ in identity
  // alone.
  RecordInit b = a;
  auto r1 = Record::make(std::move(a));
  auto r2 = Record::make(std::move(b));
  std::unordered_set<RecordPtr, RecordIdentityHash> set{r1, r2};
  EXPECT_EQ(set.size(), 2U);
  // Changing the data after insertion must not affect the lookup; a hash over the content could
  // send it to the wrong bucket.
  r1->data().set("A", Value(2));
  EXPECT_EQ(set.count(r1), 1U);
}

TEST(Record, TextForm) {
  RecordInit init;
  init.table = table_abc("A");
  init.data = data_of({{"A", Value(12)}});
  // Passing init without a move leaves it intact, so it can be altered and used again for the
  // second record.
  EXPECT_EQ(Record::make(init)->to_string(), "Record(table='T', pk='12')");
  init.data = data_of({});
  EXPECT_EQ(Record::make(init)->to_string(), "Record(table='T', pk='None')");
}

TEST(Record, CrossesIntoPythonAsAReadOnlyRecord) {
  RecordInit init;
  init.table = table_abc("A");
  init.data = data_of({{"A", Value(7)}, {"B", Value("Ann")}});
  init.attachments.emplace_back("cv.txt", std::nullopt, "aGk=");
  const RecordPtr record = Record::make(std::move(init));
  const Value value = record_value(record);
  struct Case {
    const char* expression;
    const char* result;
  };
  // The attachment is given a name and base64 text, and the type and size are derived: four base64
  // characters with one padding sign stand for 2 bytes, hence the size 2. The last row expects an
  // assignment to fail.
  const Case cases[] = {
      {"r.data", "{'A': 7, 'B': 'Ann', 'C': None}"},
      {"r.primary_key_value", "7"},
      {"repr(r)", "Record(table='T', pk='7')"},
      {"[(a.file_name, a.file_type, a.file_size, a.base64_data, a.url) for a in r.attachments]",
       "[('cv.txt', 'text/plain', 2, b'aGk=', None)]"},
      {"setattr(r, 'data', {})", "AttributeError: Record is read-only."},
  };
  // Declared before the Python objects so that it is destroyed after them; they need the GIL when
  // their references are dropped.
  python::Gil gil;
  py::dict ns;
  // The expressions call repr and setattr, which eval looks up through this entry of the
  // namespace.
  ns["__builtins__"] = py::module_::import("builtins");
  ns["r"] = python::object_of(python::to_python(value));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    std::string result;
    // A raised exception is turned into "Type: message" text, so results and failures are checked
    // by the same comparison.
    try {
      result = py::str(py::eval(c.expression, ns)).cast<std::string>();
    } catch (py::error_already_set& e) {
      result = py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
    }
    EXPECT_EQ(result, c.result);
  }
  // Handed back, it is the same record again.
  const Value back = python::from_py(ns["r"]);
  EXPECT_EQ(value_record(back), record);
}

TEST(Record, ChunkPathSharesTheTableLayout) {
  auto table = table_abc("A");
  auto layout = table->record_layout();
  // This overload takes bare values in layout order instead of a RecordInit. The key field A is in
  // the first slot, so the key is 1.
  auto r = Record::make(table, layout, {Value(1), Value(2), Value(3)});
  EXPECT_EQ(r->data().layout(), layout);
  EXPECT_TRUE(r->primary_key_value() == Value(1));
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"A", "B", "C"}));
}

// ---- JSON -------------------------------------------------------------------------------

TEST(RecordJson, WrittenFieldsOnlyAndReadBack) {
  auto table = table_abc("A");
  RecordInit init;
  init.table = table;
  init.data = data_of({{"A", Value(1)}, {"B", Value(Date{2024, 1, 31})}});
  init.context = {{Value("page"), Value(2)}};
  init.mapping_variables = {{Value("v"), Value("x")}};
  auto r = Record::make(std::move(init));
  // The expected text below has no trace of this report: a record's JSON leaves it out, and the
  // table too, which is why from_json is handed the table.
  r->record_report().created("done");
  const std::string text = json::dump(r->to_json());
  EXPECT_EQ(text,
            R"({"data": {"A": 1, "B": "2024-01-31", "C": null}, "context": {"page": 2}, "attachment_metadata": null, )"
            R"("attachments": [], "mapping_variables": {"v": "x"}, "primary_key_value": 1})");
  // The round trip is judged on the written text, so it does not settle which kind of value B has
  // after reading the date string.
  auto back = Record::from_json(json::parse(text), table);
  EXPECT_EQ(json::dump(back->to_json()), text);
}

TEST(RecordJson, OlderKeyAndRefusals) {
  auto table = table_abc();
  // Variables read under "temporary_variables" land in mapping_variables and are written back
  // under that name.
  auto r = Record::from_json(json::parse(R"({"data": {"A": 1}, "temporary_variables": {"t": 1}})"), table);
  EXPECT_TRUE(std::as_const(r->mapping_variables()).find(std::string_view("t")));
  EXPECT_NE(json::dump(r->to_json()).find("\"mapping_variables\": {\"t\": 1}"), std::string::npos);
  auto both = Record::from_json(
      json::parse(R"({"data": {}, "temporary_variables": {"t": 1}, "mapping_variables": {"m": 1}})"), table);
  EXPECT_TRUE(std::as_const(both->mapping_variables()).find(std::string_view("m")));
  // With no table argument, the one embedded in the JSON is used, and its "type" selects the table
  // class.
  auto with_table = Record::from_json(json::parse(R"({"table": {"type": "CSVTable", "name": "p.csv", "encoding": "utf-8"}, "data": {}})"), nullptr);
  EXPECT_EQ(with_table->table()->type(), "CSVTable");
  // In turn: data missing, data that is a list, a context that is a number, and attachment
  // metadata holding nothing but a size.
  for (const char* bad : {R"({"context": {}})", R"({"data": [1]})", R"({"data": {}, "context": 5})",
                          R"({"data": {}, "attachment_metadata": [{"file_size": 1}]})"}) {
    EXPECT_THROW((void)Record::from_json(json::parse(bad), table), ValidationError) << bad;
  }
  // A table must come from either the argument or the JSON; with neither, reading fails.
  EXPECT_THROW((void)Record::from_json(json::parse(R"({"data": {}})"), nullptr), ValidationError);
}

// ---- reports ------------------------------------------------------------------------------

TEST(RecordReport, StatusTransitions) {
  using S = RecordStatus;
  struct Call {
    const char* op;
    bool override_error;
  };
  struct Case {
    std::vector<Call> calls;
    std::optional<S> status;
    bool timestamp_of_last_call;
  };
  // An error status holds against a later created unless override_error is set. The timestamp
  // moves when a call sets the status, even to the same value as in error after error, but not
  // when the call is held back. Messages and warnings touch neither, so a lone warning leaves the
  // status unset.
  const Case cases[] = {
      {{{"created", false}}, S::CREATED, true},
      {{{"created", false}, {"skipped", false}}, S::SKIPPED, true},
      {{{"error", false}, {"created", false}}, S::ERROR, false},
      {{{"error", false}, {"updated", true}}, S::UPDATED, true},
      {{{"error", false}, {"error", false}}, S::ERROR, true},
      {{{"updated", false}, {"message", false}}, S::UPDATED, false},
      {{{"warning", false}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    RecordReport report;
    DateTime marker{Date{2000, 1, 1}, 0, 0, 0, 0, std::nullopt};
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      // The marker is placed just before the last call, so the timestamp differs from it
      // afterwards if that call wrote a new one; earlier calls cannot blur the result.
      if (i + 1 == c.calls.size()) report.set_timestamp(marker);
      const std::string op = c.calls[i].op;
      if (op == "created") report.created("m", c.calls[i].override_error);
      if (op == "updated") report.updated("m", c.calls[i].override_error);
      if (op == "skipped") report.skipped(std::nullopt, c.calls[i].override_error);
      if (op == "error") report.error("e" + std::to_string(i));
      if (op == "message") report.message("m");
      if (op == "warning") report.warning("w");
    }
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.timestamp() == marker, !c.timestamp_of_last_call);
  }
}

TEST(RecordReport, MessagesAreKeptOnFailedRecords) {
  RecordReport r;
  EXPECT_TRUE(r.combined_messages().empty());
  r.error("first");
  // The status stays at error, but the message is still recorded.
  r.created("still noted");
  r.warning("careful");
  r.error("second");
  EXPECT_EQ(r.errors, (std::vector<std::string>{"first", "second"}));
  // The combined list is grouped as messages, warnings, then errors, not in call order: "first"
  // was reported first yet comes third.
  EXPECT_EQ(r.combined_messages(), (std::vector<std::string>{"still noted", "careful", "first", "second"}));
  // Overriding changes the status but does not clear the two errors already collected.
  r.created(std::nullopt, true);
  EXPECT_EQ(r.status, RecordStatus::CREATED);
  EXPECT_EQ(r.errors.size(), 2U);
}

TEST(RecordReport, JsonFormRoundTrips) {
  RecordReport r;
  r.set_timestamp(DateTime{Date{2024, 5, 6}, 7, 8, 9, 10, std::nullopt});
  r.message("m");
  r.attachments.push_back(AttachmentReport{AttachmentStatus::SKIPPED, std::nullopt, "w", std::nullopt});
  // Assigned directly because a call to skipped() would replace the fixed timestamp that the
  // expected text depends on.
  r.status = RecordStatus::SKIPPED;
  r.debug_info = std::make_shared<projects::RecordDebugInfo>();  // never written
  const std::string text = json::dump(r.to_json());
  EXPECT_EQ(text,
            R"({"status": "SKIPPED", "timestamp": "2024-05-06T07:08:09.000010", "messages": ["m"], "warnings": [], )"
            R"("errors": [], "attachments": [{"status": "SKIPPED", "message": null, "warning": "w", "error": null}]})");
  EXPECT_EQ(json::dump(RecordReport::from_json(json::parse(text)).to_json()), text);
  // Status names are matched by case: the written form is upper case, so "created" is refused.
  EXPECT_THROW((void)RecordReport::from_json(json::parse(R"({"status": "created"})")), ValidationError);
}

}  // namespace
}  // namespace vx
