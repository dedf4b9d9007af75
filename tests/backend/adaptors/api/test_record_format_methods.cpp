// Record formats: the shapes a write endpoint sends a record in, their
// stored forms, template filling with JSON escaping, and XML.
#include "backend/adaptors/api/record_format_methods.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/decimal.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"

namespace vx::adaptors::api {
namespace {

// Drives the record formats through their stored JSON or by direct construction, and compares
// results as text. A stored form is parsed into a format object, a record is built as an ordered
// map, and the format's apply turns the one into the other. Results and thrown errors are both
// flattened to a string, failures marked by a leading "!", so one table of expected strings can
// cover both. Templates are filled first and parsed as JSON afterwards, which is why several
// failures come from the parser and not from the filling. The later tests cover the stored forms,
// concurrent use and the pretty-printed template.
RecordFormatMethodPtr format_of(const std::string& json_text) {
  return model::from_value_union<RecordFormatMethod>(json::parse(json_text));
}

// title = a & "b", count = 3, active = true, note = nothing.
Value worked_example() {
  // The four fields cover a text with quotes and an ampersand, a number, a boolean and a null,
  // which the formats each write by different rules.
  Value data = Value::map();
  data.as_map().set(Value("title"), Value("a & \"b\""));
  data.as_map().set(Value("count"), Value(3));
  data.as_map().set(Value("active"), Value(true));
  data.as_map().set(Value("note"), Value());
  return data;
}

// Takes a vector of pairs so that fields go in as listed: the expected outputs depend on that
// order, as where "b" is written before "a".
Value record(std::vector<std::pair<std::string, Value>> fields) {
  Value data = Value::map();
  for (auto& [k, v] : fields) data.as_map().set(Value(k), std::move(v));
  return data;
}

// The result as JSON text, or "!<message>" for a failure.
std::string outcome(const RecordFormatMethod& f, const Value& data) {
  try {
    Value out = f.apply(data);
    // XML text is compared raw. Any other result is dumped, so a JSON text keeps its quotes and
    // can't be mistaken for a number or a list.
    return out.is_string() && f.type() == XMLFormat::kType ? out.as_string() : json::dump(out);
  } catch (const Error& e) {
    // The kind goes before the message so that a test can tell a ValueError from a TypeError.
    return std::string("!") + e.kind() + ": " + e.what();
  }
}

// The marker can't clash with a success: JSON text never begins with "!", and XML output begins
// with "<".
bool fails(const std::string& outcome_text) { return !outcome_text.empty() && outcome_text[0] == '!'; }

TEST(RecordFormats, TheWorkedExample) {
  const Value data = worked_example();
  const std::string before = json::dump(data);

  auto dict = format_of(R"({"type": "Field-Value Dictionary"})");
  const Value same = dict->apply(data);
  // Compares addresses, not contents: the dictionary format hands back the same map without
  // copying it, so a change made through the result would show in the record.
  EXPECT_EQ(&same.as_map(), &data.as_map()) << "the record data itself";
  EXPECT_EQ(json::dump(same), R"({"title": "a & \"b\"", "count": 3, "active": true, "note": null})");

  // Inside quotes each value arrives as text: 3 becomes "3", true becomes "True" and null becomes
  // "". Each field gives one entry, in record order.
  EXPECT_EQ(outcome(*format_of(R"({"type": "List of Field Dictionaries",
                                   "field_json_string": "{\"field\": \"<name>\", \"value\": \"<value>\"}"})"),
                    data),
            R"([{"field": "title", "value": "a & \"b\""}, {"field": "count", "value": "3"}, )"
            R"({"field": "active", "value": "True"}, {"field": "note", "value": ""}])");

  // Here <value> stands outside quotes, so the title puts bare text where JSON expects a value,
  // and the parse fails.
  auto unquoted = format_of(R"({"type": "List of Field Dictionaries",
                                "field_json_string": "{\"field\": \"<name>\", \"value\": <value>}"})");
  const std::string failed = outcome(*unquoted, data);
  EXPECT_TRUE(fails(failed)) << failed;
  EXPECT_EQ(failed.find("Invalid JSON format"), std::string::npos) << "the reader's own error, unwrapped";
  // The same template works for a number: it fills to {"field": "count", "value": 3}, and 3 stays
  // a number.
  EXPECT_EQ(outcome(*unquoted, record({{"count", Value(3)}})), R"([{"field": "count", "value": 3}])");

  // <count> is unquoted and gives the number 3. The record has no owner, so that placeholder stays
  // as written, which is still valid inside a text.
  EXPECT_EQ(outcome(*format_of(R"({"type": "Custom JSON", "json_string":
      "{\"data\": {\"Title\": \"<title>\", \"Count\": <count>, \"Note\": \"<note>\", \"Owner\": \"<owner>\"}}"})"),
                    data),
            R"({"data": {"Title": "a & \"b\"", "Count": 3, "Note": "", "Owner": "<owner>"}})");

  // Null is written as None here, while the JSON templates write it as empty text. The ampersand
  // is escaped, but quotes in element text are left alone.
  EXPECT_EQ(outcome(*format_of(R"({"type": "XML", "outer_element_name": "record"})"), data),
            R"(<record><title>a &amp; "b"</title><count>3</count><active>True</active><note>None</note></record>)");

  EXPECT_EQ(json::dump(data), before) << "apply never changes the record data";
}

TEST(RecordFormats, EmptyRecordData) {
  const Value empty = Value::map();
  EXPECT_EQ(outcome(*format_of(R"({"type": "Field-Value Dictionary"})"), empty), "{}");
  // With no fields the template is never filled or parsed, so the result is an empty list even
  // though a bare "<value>" is not JSON.
  EXPECT_EQ(outcome(*format_of(R"({"type": "List of Field Dictionaries", "field_json_string": "<value>"})"), empty),
            "[]");
  EXPECT_EQ(outcome(*format_of(R"({"type": "Custom JSON", "json_string": "{\"a\": \"<a>\"}"})"), empty),
            R"({"a": "<a>"})");
  // Nothing fills <a>, and outside quotes the leftover placeholder is not JSON.
  EXPECT_TRUE(fails(outcome(*format_of(R"({"type": "Custom JSON", "json_string": "{\"a\": <a>}"})"), empty)));
  // An element without children closes itself. A field holding an empty text is written
  // differently, as <note></note>.
  EXPECT_EQ(outcome(*format_of(R"({"type": "XML", "outer_element_name": "record"})"), empty), "<record/>");
  EXPECT_TRUE(fails(outcome(*format_of(R"({"type": "XML", "outer_element_name": "1record"})"), empty)));
}

TEST(RecordFormats, CustomJsonFilling) {
  struct Case {
    std::string json_string;
    Value data;
    std::string expected;  // JSON of the result, or "!" for a failure
  };
  // Mixes quotes, backslashes, control characters and multi-byte text, so that filling has to
  // escape what JSON can't hold raw inside a text.
  const std::string nasty = "quote \" backslash \\ line\nfeed\r\ttab \b\f é 日本 😀 / \x7f \x01";
  // Filling is one pass over the template, so inserted text is not scanned again. In "<<a>>" only
  // the inner <a> is a placeholder, giving "<x>". Outside quotes true becomes True and null
  // becomes nothing, neither of which is valid JSON. The built-in <TRUE> wins over a record field
  // named TRUE, whose "given" never appears.
  const std::vector<Case> cases = {
      // Texts parse back to exactly what was inserted.
      {R"({"t": "<t>"})", record({{"t", Value(nasty)}}), json::dump(record({{"t", Value(nasty)}}))},
      // A value holding a placeholder is inserted as it is, never filled in turn.
      {R"({"a": "<a>", "b": <b>})", record({{"a", Value("<b> and <TRUE>")}, {"b", Value(1)}}),
       R"({"a": "<b> and <TRUE>", "b": 1})"},
      // A field the record lacks stays as written inside quotes ...
      {R"({"a": "<a>", "gone": "<gone>"})", record({{"a", Value(1)}}), R"({"a": "1", "gone": "<gone>"})"},
      // ... and breaks the JSON outside them.
      {R"({"gone": <gone>})", record({{"a", Value(1)}}), "!"},
      {R"({"flag": <flag>})", record({{"flag", Value(true)}}), "!"},
      {R"({"flag": <flag>})", record({{"flag", Value(false)}}), "!"},
      {R"({"n": <n>})", record({{"n", Value()}}), "!"},
      {R"({"n": "<n>"})", record({{"n", Value()}}), R"({"n": ""})"},
      // The built-ins stand for the JSON words only inside texts, as True and False.
      {R"({"t": "<TRUE>", "f": "<FALSE>", "n": "<NONE>"})", record({{"TRUE", Value("given")}}),
       R"({"t": "True", "f": "False", "n": ""})"},
      // Numbers, decimals and lists in their text forms.
      {R"({"i": <i>, "d": <d>, "f": <f>, "l": "<l>"})",
       record({{"i", Value(-42)}, {"d", Value(Decimal::parse("1.50"))}, {"f", Value(1e16)},
               {"l", Value::list({Value("a"), Value(1)})}}),
       R"({"i": -42, "d": 1.5, "f": 1e+16, "l": "['a', 1]"})"},
      // A placeholder repeated is filled everywhere; brackets that name
      // nothing stay.
      {R"(["<a>", "<a>", "<<a>>", "a<b"])", record({{"a", Value("x")}}), R"(["x", "x", "<x>", "a<b"])"},
      // A template that is one placeholder: the value itself is parsed.
      {"<payload>", record({{"payload", Value("[1, 2]")}}), "[1, 2]"},
      {"<payload>", record({{"payload", Value("{\"a\": 1}")}}), "!"},
      {"<payload>", record({{"payload", Value(5)}}), "!"},
      {"<payload>", record({{"other", Value(5)}}), "!"},
  };
  for (const auto& c : cases) {
    // A new format for each row keeps one template from reaching the next.
    CustomJSONFormat f;
    f.json_string = c.json_string;
    const std::string got = outcome(f, c.data);
    if (c.expected == "!") {
      EXPECT_TRUE(fails(got)) << c.json_string << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.json_string;
    }
  }

  // The one-placeholder failures: escaped quotes fail with the format's own
  // message around the filled text; a value that is no text fails as the
  // reader refuses it.
  CustomJSONFormat whole;
  whole.json_string = "<payload>";
  // The quotes were escaped on insertion, so the text starts {\" and the parser stops at the
  // backslash: offset 1 counted from zero, column 2 counted from one.
  EXPECT_EQ(outcome(whole, record({{"payload", Value("{\"a\": 1}")}})),
            "!ValueError: Invalid JSON format attempting to parse record:\n`{\\\"a\\\": 1}`\n\nError: "
            "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)");
  EXPECT_EQ(outcome(whole, record({{"payload", Value(5)}})),
            "!TypeError: the JSON object must be str, bytes or bytearray, not int");
}

TEST(RecordFormats, ListOfFieldDictionariesFilling) {
  ListOfFieldDictionariesFormat f;
  // <name> also works as a key, so each entry is keyed by its own field. <kind> is neither the
  // name nor the value placeholder, and stays.
  f.field_json_string = R"({"<name>": "<value>", "kind": "<kind>"})";
  EXPECT_EQ(outcome(f, record({{"b", Value("x <name> y")}, {"a", Value("é")}})),
            R"([{"b": "x <name> y", "kind": "<kind>"}, {"a": "\u00e9", "kind": "<kind>"}])");
  // A template that is one placeholder gives the value itself to the reader.
  f.field_json_string = "<value>";
  // Each value is parsed on its own, so "[true]" becomes a nested list and "{}" an empty map.
  EXPECT_EQ(outcome(f, record({{"a", Value("[true]")}, {"b", Value("{}")}})), "[[true], {}]");
  EXPECT_EQ(outcome(f, record({{"a", Value(7)}})), "!TypeError: the JSON object must be str, bytes or bytearray, not int");
  // The first failure fails the whole call.
  f.field_json_string = "<value>";
  // "1" alone would parse, but "oops" does not, and no partial list is returned.
  EXPECT_TRUE(fails(outcome(f, record({{"a", Value("1")}, {"b", Value("oops")}}))));
}

TEST(RecordFormats, Xml) {
  XMLFormat f;
  f.outer_element_name = "record";
  struct Case {
    Value data;
    std::string expected;  // "!" for a failure
  };
  // Null gives None and an empty text gives an empty element. A carriage return is written as
  // &#13; because an XML reader turns a literal one into a line feed. Names with a space, a colon,
  // a leading digit or no characters are refused, as are NUL and bell, which XML 1.0 can't carry.
  // The NUL row passes a length, since a plain literal would be cut at the NUL.
  const std::vector<Case> cases = {
      {record({{"note", Value()}}), "<record><note>None</note></record>"},
      {record({{"note", Value("")}}), "<record><note></note></record>"},
      {record({{"a", Value("x & y < z > w")}}), "<record><a>x &amp; y &lt; z &gt; w</a></record>"},
      {record({{"a", Value("quote \" apostrophe ' tab\t lf\n cr\r é")}}),
       "<record><a>quote \" apostrophe ' tab\t lf\n cr&#13; é</a></record>"},
      {record({{"b", Value(2)}, {"a", Value(1.0)}, {"c", Value(false)}}),
       "<record><b>2</b><a>1.0</a><c>False</c></record>"},
      {record({{"first name", Value("x")}}), "!"},
      {record({{"ns:a", Value("x")}}), "!"},
      {record({{"", Value("x")}}), "!"},
      {record({{"9a", Value("x")}}), "!"},
      {record({{"a", Value(std::string("nul \0 here", 11))}}), "!"},
      {record({{"a", Value("bell \x07")}}), "!"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(f, c.data);
    if (c.expected == "!") {
      EXPECT_TRUE(fails(got)) << got;
      // The kind is checked too, so a failure of another sort does not pass for a refused name or
      // character.
      EXPECT_NE(got.find("ValueError"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // The outer element comes first: an invalid name fails without fields.
  f.outer_element_name = "has space";
  EXPECT_TRUE(fails(outcome(f, Value::map())));
}

TEST(RecordFormats, StoredFormsAndKinds) {
  struct Case {
    std::string stored;
    std::string written;  // "" when refused
  };
  // An unknown key such as "extra" is dropped on reading and not written back. A missing required
  // key, an unknown type or no type at all is refused.
  const std::vector<Case> cases = {
      {R"({"type": "Field-Value Dictionary", "extra": 1})", R"({"type": "Field-Value Dictionary"})"},
      {R"({"type": "List of Field Dictionaries", "field_json_string": "<value>"})",
       R"({"type": "List of Field Dictionaries", "field_json_string": "<value>"})"},
      {R"({"type": "Custom JSON", "json_string": "{}"})", R"({"type": "Custom JSON", "json_string": "{}"})"},
      {R"({"type": "XML", "outer_element_name": "record"})", R"({"type": "XML", "outer_element_name": "record"})"},
      {R"({"type": "XML"})", ""},
      {R"({"type": "Custom JSON"})", ""},
      {R"({"type": "YAML"})", ""},
      {R"({"json_string": "{}"})", ""},
  };
  for (const auto& c : cases) {
    // Both directions are checked: a row that should be refused but loads fails the comparison, as
    // no dump is empty, and a valid row that throws fails in the catch.
    try {
      auto f = format_of(c.stored);
      EXPECT_EQ(json::dump(model::union_to_value(*f)), c.written) << c.stored;
      EXPECT_EQ(json::dump(model::union_to_value(*f->clone())), c.written);
    } catch (const model::ModelValidationError&) {
      EXPECT_EQ(c.written, "") << c.stored;
    }
  }

  const auto kinds = RecordFormatMethods::list();
  // Asserted, because the lines below index up to 3.
  ASSERT_EQ(kinds.size(), 4U);
  EXPECT_EQ(kinds[0].type, "Field-Value Dictionary");
  EXPECT_EQ(kinds[1].type, "List of Field Dictionaries");
  EXPECT_EQ(kinds[2].type, "Custom JSON");
  EXPECT_EQ(kinds[3].type, "XML");
  EXPECT_EQ(kinds[3].name, "XML element, of the format <record><field_1>value_1</field_1>...</record>");
  EXPECT_EQ(kinds[0].description, "The record will be formatted as a dictionary of key: value pairs.");
}

// One format object serves concurrent requests without a lock.
TEST(RecordFormats, OneObjectAppliedFromManyThreads) {
  const std::vector<RecordFormatMethodPtr> formats = {
      format_of(R"({"type": "XML", "outer_element_name": "record"})"),
      format_of(R"({"type": "Custom JSON", "json_string": "{\"t\": \"<title>\", \"n\": <count>}"})"),
      format_of(R"({"type": "List of Field Dictionaries", "field_json_string": "[\"<name>\", \"<value>\"]"})"),
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds since the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const Value data = record({{"title", Value("t" + std::to_string(t) + " & " + std::to_string(i))},
                                   {"count", Value(i)}});
        // For t = 2 and i = 7 the title is "t2 & 7": XML must show "t2 &amp; 7", while the JSON
        // form keeps the plain ampersand.
        const std::string suffix = std::to_string(t) + " &amp; " + std::to_string(i);
        if (formats[0]->apply(data).as_string() !=
            "<record><title>t" + suffix + "</title><count>" + std::to_string(i) + "</count></record>") {
          ++wrong;
        }
        if (json::dump(formats[1]->apply(data)) !=
            R"({"t": "t)" + std::to_string(t) + " & " + std::to_string(i) + R"(", "n": )" + std::to_string(i) + "}") {
          ++wrong;
        }
        // One entry for each of the two fields, title and count.
        if (formats[2]->apply(data).as_list().items.size() != 2) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RecordFormats, PrettyJsonString) {
  CustomJSONFormat f;
  f.json_string = R"({"data": {"Title": "<title>", "tags": [], "o": {}, "é": [1, "x"]}})";
  // Indentation is four spaces a level, empty lists and maps stay on one line, and é is written as
  // an escape.
  EXPECT_EQ(f.pretty_json_string(),
            "{\n    \"data\": {\n        \"Title\": \"<title>\",\n        \"tags\": [],\n        \"o\": {},\n"
            "        \"\\u00e9\": [\n            1,\n            \"x\"\n        ]\n    }\n}");
  // An unquoted placeholder makes the template unparseable, so the text comes back unchanged
  // instead of an error.
  f.json_string = R"({"Count": <count>})";
  EXPECT_EQ(f.pretty_json_string(), f.json_string);
}

}  // namespace
}  // namespace vx::adaptors::api
