// Table action sets: their slots and JSON form, the adaptor they reach
// through ADAPTORS, and what they tell of the table's operations.
#include "backend/adaptors/api/action_set.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/errors.hpp"
#include "backend/filter/language/query_language.hpp"
#include "rest_adaptor_fixture.hpp"

namespace vx::test {
namespace {

using adaptors::api::ActionSet;

// Reads table action sets from JSON and checks what they report against one adaptor that SetUp
// loads. The helpers build the JSON text: endpoint and language make the adaptor's members, ep and
// set_json make slots and whole sets. A set finds its adaptor by adaptor_id in the shared ADAPTORS
// list, then follows an endpoint slot to that adaptor's endpoint, pagination scheme and query
// language to work out its supported actions. So the adaptor has to be loaded before a set is
// asked about it.
std::string endpoint(const std::string& kind, const std::string& id, const std::string& extra = "") {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id +
         R"(", "method": "GET", "url": "x", "endpoint_info": {"params": [], "data": [], "headers": [], )"
         R"("custom_data": null}, "inherit_headers": true)" + (extra.empty() ? "" : ", " + extra) + "}";
}

// "-" leaves connectives_map untouched, so the language has no "Greater Than" entry at all; any
// other text, even an empty one, becomes that entry's value.
std::string language(const std::string& id, const std::string& greater_than, const std::string& and_format) {
  filter::QueryLanguage ql;
  ql.id = id;
  ql.name = id;
  if (greater_than != "-") ql.connectives_map = {{"Greater Than", greater_than}};
  ql.atomic_query_format = projects::ValueOrFormula::constant(Value("<field><connective><value>"));
  ql.and_format = projects::ValueOrFormula::constant(Value(and_format));
  ql.or_format = projects::ValueOrFormula::constant(Value("<A> OR <B>"));
  return json::dump(model::to_value(ql));
}

// "extract insert update attachment_extract attachment_insert query
// source_count keyset_pagination" as eight 0/1 characters.
std::string flags(const SupportedTableActions& s) {
  std::string out;
  // This order gives each character its meaning: "10000101" reads as extract, query and
  // keyset_pagination. The expected strings and the substr positions used for the orphan set
  // depend on it.
  for (bool b : {s.extract, s.insert, s.update, s.attachment_extract, s.attachment_insert, s.query, s.source_count,
                 s.keyset_pagination}) {
    out += b ? '1' : '0';
  }
  return out;
}

class ActionSets : public RestAdaptorTest {
 protected:
  // "paged" combines a scheme that can count with a complete query language. "plain" names a
  // language the adaptor does not have, and "uncounted" reaches its scheme by name instead of by
  // id.
  void SetUp() override {
    RestAdaptorTest::SetUp();
    const std::string pagination = R"("pagination_id": "counted")";
    load(R"({"name": "Acts", "id": "acts", )"
         R"("pagination_schemes": [{"id": "counted", "name": "Counted", "total_entries_header": "X-Total-Count"}, )"
         R"({"id": "uncounted", "name": "Uncounted"}], )"
         R"("query_languages": [)" + language("good", "<f> > <v>", "<A> AND <B>") + ", " + language("no_gt", "-", "<A> AND <B>") +
         ", " + language("empty_gt", "", "<A> AND <B>") + ", " + language("no_and", "<f> > <v>", "") + "], "
         R"("endpoints": [)" +
         endpoint("Extract", "paged", pagination + R"(, "query_language_id": "good")") + ", " +
         endpoint("Extract", "plain", R"("query_language_id": "missing")") + ", " +
         endpoint("Extract", "attach", R"("attachment_path": {"value": null, "assignment": "item['files']", "schema_version": 1})") + ", " +
         endpoint("Extract", "no_gt", R"("query_language_id": "no_gt")") + ", " +
         endpoint("Extract", "empty_gt", R"("query_language_id": "empty_gt")") + ", " +
         endpoint("Extract", "no_and", R"("query_language_id": "no_and")") + ", " +
         endpoint("Extract", "uncounted", R"("pagination_id": "Uncounted")") + ", " +
         endpoint("Source Count", "sc_const", R"("count_path": {"value": "total", "assignment": null, "schema_version": 1})") + ", " +
         endpoint("Source Count", "sc_empty") + ", " + endpoint("Test", "test", pagination) + "]}");
  }

  static std::string ep(const std::string& id) { return R"({"action_type": "endpoint", "endpoint_id": ")" + id + R"("})"; }
  // slots is the inner text of JSON members, without braces or a leading comma. The default
  // adaptor_id is that of the adaptor loaded in SetUp; another id gives a set whose lookup finds
  // nothing.
  static std::string set_json(const std::string& slots, const std::string& adaptor_id = "acts") {
    return R"({"adaptor_id": ")" + adaptor_id + R"(")" + (slots.empty() ? "" : ", " + slots) + "}";
  }
};

const std::string kProc = R"({"action_type": "procedure", "procedure_id": "p"})";
const std::string kScript = R"({"action_type": "script", "script_file": "s.py"})";

// The query flag needs just a query_language_id on the extract endpoint, even one that resolves to
// nothing: "plain" gives "10000100", while "attach" has no such id and gives 0 there. Keyset
// pagination needs a language that is found and has both a "Greater Than" text and an AND format,
// so "no_gt", "empty_gt" and "no_and" lose the last flag.
TEST_F(ActionSets, WhatTheSlotsTellOfTheTable) {
  struct Case {
    std::string name;
    std::string slots;
    std::string expected;
  };
  // An endpoint in the source_count slot decides the count flag by itself: "plain" there gives 0
  // although the extract endpoint "paged" could count. A script there leaves the answer to the
  // extract slot: beside "paged" the result is "10000111", alone it is "00000000".
  const std::vector<Case> cases = {
      {"every slot empty", "", "00000000"},
      {"only insert_multiple", R"("insert_multiple": )" + kProc, "01000000"},
      {"update_multiple and insert_attachment", R"("update_multiple": )" + kScript + R"(, "insert_attachment": )" + kProc,
       "00101000"},
      {"extract by procedure", R"("extract": )" + kProc, "10000000"},
      {"count by script, extract counts", R"("source_count": )" + kScript + R"(, "extract": )" + ep("paged"), "10000111"},
      {"count by script alone", R"("source_count": )" + kScript, "00000000"},
      {"count by an extract without paging", R"("source_count": )" + ep("plain") + R"(, "extract": )" + ep("paged"),
       "10000101"},
      {"count by an extract whose scheme cannot count", R"("source_count": )" + ep("uncounted"), "00000000"},
      {"count by an unknown endpoint", R"("source_count": )" + ep("nope") + R"(, "extract": )" + ep("paged"),
       "10000101"},
      {"count by a constant count path", R"("source_count": )" + ep("sc_const"), "00000010"},
      {"count by an empty count path", R"("source_count": )" + ep("sc_empty"), "00000000"},
      {"count by another kind", R"("source_count": )" + ep("test"), "00000000"},
      {"attachment metadata slot", R"("extract_attachment_metadata": )" + kScript, "00010000"},
      {"extract without attachment paths", R"("extract": )" + ep("plain"), "10000100"},
      {"extract with an attachment formula", R"("extract": )" + ep("attach"), "10010000"},
      {"language without greater-than", R"("extract": )" + ep("no_gt"), "10000100"},
      {"greater-than as empty text", R"("extract": )" + ep("empty_gt"), "10000100"},
      {"language without AND", R"("extract": )" + ep("no_and"), "10000100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionSet set = ActionSet::from_json(json::parse(set_json(c.slots)));
    EXPECT_EQ(flags(set.supported_actions()), c.expected);
    // Without its adaptor only the slots speak.
    const ActionSet orphan = ActionSet::from_json(json::parse(set_json(c.slots, "elsewhere")));
    const auto s = orphan.supported_actions();
    // Positions 0 to 2 and 4 rest on filled slots and stay as they are, position 3 is 1 just for a
    // filled metadata slot, and the last three need the adaptor's endpoints. "10010000" for the
    // attachment formula becomes "10000000", because the formula belongs to an endpoint that can
    // no longer be found.
    EXPECT_EQ(flags(s), c.expected.substr(0, 3) + (orphan.extract_attachment_metadata ? "1" : "0") +
                            c.expected.substr(4, 1) + "000");
  }
}

TEST_F(ActionSets, SlotsBackLinksAndAdaptor) {
  const ActionSet empty = ActionSet::from_json(json::parse(set_json("")));
  for (const auto& a : empty.actions()) EXPECT_EQ(a, nullptr);
  const ActionSet one = ActionSet::from_json(json::parse(set_json(R"("extract": )" + ep("plain"))));
  const auto actions = one.actions();
  // Assertions that end the test, since the lines below index the list and dereference its first
  // entry.
  ASSERT_EQ(actions.size(), 12U);
  ASSERT_NE(actions[0], nullptr);
  for (std::size_t i = 1; i < actions.size(); ++i) EXPECT_EQ(actions[i], nullptr);
  // The link is a plain address, so this also shows that it points at the finished set and not at
  // an object used while reading.
  EXPECT_EQ(actions[0]->action_set, &one);
  ASSERT_NE(one.adaptor(), nullptr);
  EXPECT_EQ(actions[0]->adaptor(), one.adaptor());
  EXPECT_EQ(adaptors::api::EndpointAction().adaptor(), nullptr);
  // A copy's actions link to the copy.
  const ActionSet copy = one;
  // A link copied unchanged would still point at the source set and dangle once that set is gone.
  EXPECT_EQ(copy.extract->action_set, &copy);

  EXPECT_EQ(ActionSet::from_json(json::parse(set_json("", ""))).adaptor(), nullptr);
  // Of two adaptors with the set's id, the first in ADAPTORS.
  auto second = adaptors::api::APIAdaptor::from_value(json::parse(R"({"name": "Twin", "id": "acts"})"));
  adaptors::ADAPTORS.append(second);
  EXPECT_EQ(one.adaptor()->name, "Acts");
}

TEST_F(ActionSets, JsonFormAndRefusals) {
  // The stored supported_actions claims extract, yet only the insert slot is filled. The written
  // form says extract false and insert true, so the member is computed from the slots and the
  // stored one is ignored.
  const std::string stored = set_json(R"("insert": )" + kProc + R"(, "supported_actions": {"extract": true})");
  const ActionSet set = ActionSet::from_json(json::parse(stored));
  const std::string written = json::dump(set.to_json());
  EXPECT_EQ(written,
            R"({"adaptor_id": "acts", "extract": null, "extract_single": null, "source_count": null, )"
            R"("insert": {"action_type": "procedure", "procedure_id": "p"}, "insert_multiple": null, "update": null, )"
            R"("update_multiple": null, "extract_attachment_metadata": null, "extract_attachment": null, )"
            R"("insert_attachment": null, "field_metadata": null, "choice_field_metadata": null, )"
            R"("supported_actions": {"extract": false, "insert": true, "update": false, "attachment_extract": false, )"
            R"("attachment_insert": false, "query": false, "source_count": false, "keyset_pagination": false}})");
  // Writing the back link would nest the set inside its own actions.
  EXPECT_EQ(written.find("action_set"), std::string::npos);

  struct Bad {
    std::string json;
    std::string location;
  };
  // The location shows how far reading got. An unknown or absent action_type fails at the slot,
  // since no kind of action can be chosen; a known kind with a missing member names that member,
  // as in "update.script_file". A number as adaptor_id is refused, not turned into text.
  const std::vector<Bad> bad = {
      {R"({"extract": null})", "adaptor_id"},
      {R"({"adaptor_id": 5})", "adaptor_id"},
      {set_json(R"("extract": {"action_type": "webhook"})"), "extract"},
      {set_json(R"("extract": {"endpoint_id": "x"})"), "extract"},
      {set_json(R"("update": {"action_type": "script"})"), "update.script_file"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    try {
      (void)ActionSet::from_json(json::parse(b.json));
      ADD_FAILURE() << "read";
    } catch (const model::ModelValidationError& e) {
      EXPECT_EQ(e.issues().front().loc_text(), b.location);
    }
  }
}

// The adaptor and the "plain" endpoint both exist, so the null connection is what gets refused.
// The error comes from the call itself, before a record is asked for.
TEST_F(ActionSets, AnOperationWithoutAConnectionIsRefused) {
  const ActionSet set = ActionSet::from_json(json::parse(set_json(R"("extract": )" + ep("plain"))));
  adaptors::api::APITable table("orders");
  try {
    (void)set.extract->extract(table, nullptr, {});
    ADD_FAILURE() << "extracted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "The 'extract' action needs a connection.");
  }
}

}  // namespace
}  // namespace vx::test
