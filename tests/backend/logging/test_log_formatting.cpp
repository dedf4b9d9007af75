/*
 * Feeds bodies to format_body_for_log and compares the returned text exactly. The tables hold a
 * name, a body and the expected text, and the name is printed on a mismatch. A text body that
 * parses as JSON is collapsed, masked and written back on one line, while other text passes
 * through apart from the overall cap. Already decoded values are covered too, as are the caller's
 * value staying unchanged and the errors that must get through.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/core/decimal.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/log_formatting.hpp"

namespace {

using vx::format_body_for_log;
using vx::Value;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A JSON object that is written back as it is, longer than the cap.
std::string many_keys() {
  // Uses the same ", " and ": " separators as the formatter's output and holds nothing that
  // collapses, so the output before the cap equals this text. That lets the cap test take its
  // expected prefix and length from here; the text is 22890 characters long.
  std::string text = "{";
  for (int i = 0; i < 2000; ++i) {
    text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 1";
  }
  return text + "}";
}

// Expected texts were checked against the same rules run in Python 3.11
// (json.loads, then json.dumps with default=str).
struct Case {
  const char* name;
  // A Value rather than a string, so the same table type serves for text bodies and for decoded
  // ones.
  Value body;
  std::string expected;
};

TEST(FormatBodyForLog, DefaultsCollapseJsonBodies) {
  // The defaults seen here are 500 characters per string and one entry per list. Length is counted
  // before escaping: 498 x and two accented letters make 500 characters and stay, although they
  // take 502 bytes and each letter is written as a six-character escape. A list of three shows its
  // first entry and "2 more items".
  const Case cases[] = {
      {"string of exactly 500 chars stays", "{\"a\": \"" + repeat('x', 500) + "\"}",
       "{\"a\": \"" + repeat('x', 500) + "\"}"},
      {"string of 501 chars becomes a placeholder", "{\"a\": \"" + repeat('x', 501) + "\"}",
       "{\"a\": \"<string: 501 chars>\"}"},
      {"characters are counted, not bytes", "{\"a\": \"" + repeat('x', 498) + "\u00e9\u00e9\"}",
       "{\"a\": \"" + repeat('x', 498) + "\\u00e9\\u00e9\"}"},
      {"list keeps its first entry, collapsed",
       "[{\"id\": 1, \"n\": \"" + repeat('x', 600) + "\"}, {\"id\": 2}, {\"id\": 3}]",
       "[{\"id\": 1, \"n\": \"<string: 600 chars>\"}, \"<... 2 more items>\"]"},
      {"list of one entry", "[{\"id\": 1}]", "[{\"id\": 1}]"},
      {"empty list", "[]", "[]"},
      {"empty object", "{}", "{}"},
      {"show-full key keeps its text", "{\"sysparm_query\": \"" + repeat('q', 3000) + "\"}",
       "{\"sysparm_query\": \"" + repeat('q', 3000) + "\"}"},
      {"key match is case-sensitive", "{\"Query\": \"" + repeat('q', 3000) + "\"}",
       "{\"Query\": \"<string: 3000 chars>\"}"},
      {"show-full key holding a list is collapsed", "{\"fields\": [\"a\", \"b\"]}",
       "{\"fields\": [\"a\", \"<... 1 more items>\"]}"},
      {"body that is one long string", "\"" + repeat('y', 800) + "\"", "\"<string: 800 chars>\""},
      {"number", "12", "12"},
      {"true", "true", "true"},
      {"false", "false", "false"},
      {"null", "null", "null"},
      {"float written back", "1.50", "1.5"},
      {"overflowing float", "1E400", "Infinity"},
      {"negative zero", "-0.0", "-0.0"},
      {"big integer keeps its digits", "12345678901234567890123", "12345678901234567890123"},
      {"non-ASCII escaped", "{\"name\": \"Zo\u00eb \U0001F600\"}", "{\"name\": \"Zo\\u00eb \\ud83d\\ude00\"}"},
      {"pretty-printed body on one line", "{\n  \"a\": [1,\n 2],\n  \"b\": {\"c\": null}\n}",
       "{\"a\": [1, \"<... 1 more items>\"], \"b\": {\"c\": null}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_body_for_log(c.body), c.expected) << c.name;
  }
}

TEST(FormatBodyForLog, TextThatIsNotJsonIsOnlyCapped) {
  // The limit of 500 applies to strings inside JSON, so 900 letters in HTML stay whole. The last
  // case begins with valid JSON, but the text must parse to its end to count as JSON.
  const Case cases[] = {
      {"XML with non-ASCII", "<xml>\u00e9</xml>", "<xml>\u00e9</xml>"},
      {"HTML", "<html><body>" + repeat('h', 900) + "</body></html>",
       "<html><body>" + repeat('h', 900) + "</body></html>"},
      {"empty text", "", ""},
      {"plain text", "plain text", "plain text"},
      {"JSON followed by text", "[1, 2] trailing", "[1, 2] trailing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_body_for_log(c.body), c.expected) << c.name;
  }
}

TEST(FormatBodyForLog, ResultIsCappedWithTheFullLength) {
  // The suffix comes on top of the 10000 kept characters, so a capped result is longer than the
  // cap. The total it names is the length before the cut, measured on the written-back text when
  // the body is JSON.
  const Case cases[] = {
      {"exactly at the cap", repeat('z', 10000), repeat('z', 10000)},
      {"one over the cap", repeat('z', 10001), repeat('z', 10000) + "... <truncated, 10001 chars total>"},
      {"collapsed JSON over the cap", many_keys(),
       many_keys().substr(0, 10000) + "... <truncated, " + std::to_string(many_keys().size()) + " chars total>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_body_for_log(c.body), c.expected) << c.name;
  }
}

TEST(FormatBodyForLog, OptionsChangeTheLimits) {
  struct OptionCase {
    const char* name;
    std::string body;
    std::size_t max_string_length;
    std::size_t max_list_items;
    std::size_t max_total_length;
    // Without a value the default keys apply; a given list replaces them, so "q" is shortened once
    // only "note" is listed.
    std::optional<std::vector<std::string>> show_full_keys;
    std::string expected;
  };
  // In the first case the text after collapsing is 73 characters long: the string of 4 exceeds 3
  // and becomes a placeholder, a limit of 0 leaves just "3 more items" of the list, and "note"
  // stays whole. The cut at 30 falls right behind the key "l".
  const OptionCase cases[] = {
      {"all limits small", "{\"s\": \"\u00e9\u00e9\u00e9\u00e9\", \"l\": [1, 2, 3], \"note\": \"abcdef\"}", 3, 0, 30,
       std::vector<std::string>{"note"}, "{\"s\": \"<string: 4 chars>\", \"l\"... <truncated, 73 chars total>"},
      {"own show-full keys replace the defaults", "{\"note\": \"abcdef\", \"q\": \"abcdef\"}", 3, 1, 10000,
       std::vector<std::string>{"note"}, "{\"note\": \"abcdef\", \"q\": \"<string: 6 chars>\"}"},
      {"more list items", "[1, 2, 3, 4]", 500, 3, 10000, std::nullopt, "[1, 2, 3, \"<... 1 more items>\"]"},
      {"cap counts characters", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 500, 1, 4,
       std::nullopt, "\u00e9\u00e9\u00e9\u00e9... <truncated, 10 chars total>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_body_for_log(c.body, c.max_string_length, c.max_list_items, c.max_total_length,
                                  c.show_full_keys),
              c.expected)
        << c.name;
  }
}

TEST(FormatBodyForLog, ValuesUnderSecretLikeKeysAreMasked) {
  // A masked key hides its whole value, be it text, object or list, so "KEYS" shows no item count;
  // only null is left as it is. Masking also reaches into the list entry that collapsing keeps.
  // The ten-character credentials value is far below the string limit, so it is the key that gets
  // it replaced.
  const Case cases[] = {
      {"top-level secrets; null stays null",
       "{\"password\": \"hunter2\", \"api_key\": \"abc\", \"Authorization\": \"Bearer x\", "
       "\"client_secret\": {\"a\": 1}, \"refresh_token\": null, \"user\": \"bob\"}",
       "{\"password\": \"<masked>\", \"api_key\": \"<masked>\", \"Authorization\": \"<masked>\", "
       "\"client_secret\": \"<masked>\", \"refresh_token\": null, \"user\": \"bob\"}"},
      {"nested and in any letter case", "{\"data\": [{\"Token\": \"t\", \"id\": 7}], \"KEYS\": [1, 2]}",
       "{\"data\": [{\"Token\": \"<masked>\", \"id\": 7}], \"KEYS\": \"<masked>\"}"},
      {"credentials beat show-full keys",
       "{\"credentials\": \"" + repeat('c', 10) + "\", \"query\": \"active=true\"}",
       "{\"credentials\": \"<masked>\", \"query\": \"active=true\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_body_for_log(c.body), c.expected) << c.name;
  }
}

TEST(FormatBodyForLog, DecodedValuesAndOtherBodies) {
  // Built by hand because parsing JSON text cannot yield dates, tuples, sets or integer keys. The
  // expected text shows the decimal keeping its final zero, the set written as quoted text and the
  // key 1 turned into "1".
  Value decoded = Value::map();
  decoded.as_map().set("when", vx::Date{2024, 1, 31});
  decoded.as_map().set("amount", vx::Decimal::parse("1.10"));
  decoded.as_map().set("pair", Value::list({1, repeat('x', 600)}, vx::SeqKind::Tuple));
  decoded.as_map().set("tags", Value::list({1}, vx::SeqKind::Set));
  decoded.as_map().set(1, "int key");

  // The outermost type decides the form: a tuple inside the map becomes a JSON list, but a tuple
  // as the body is written as "(1, 2)". Likewise an empty Value gives "None", whereas the JSON
  // text null gives "null".
  const Case cases[] = {
      // A tuple is not collapsed: json writes it whole, as a list.
      {"values without a JSON form are written as text", decoded,
       "{\"when\": \"2024-01-31\", \"amount\": \"1.10\", \"pair\": [1, \"" + repeat('x', 600) +
           "\"], \"tags\": \"{1}\", \"1\": \"int key\"}"},
      {"decoded list", Value::list({"a", "b"}), "[\"a\", \"<... 1 more items>\"]"},
      {"bytes are not decoded", vx::Bytes{"abc"}, "b'abc'"},
      {"integer", 5, "5"},
      {"tuple body", Value::list({1, 2}, vx::SeqKind::Tuple), "(1, 2)"},
      {"none", Value(), "None"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_body_for_log(c.body), c.expected) << c.name;
  }
}

TEST(FormatBodyForLog, CallersValueIsLeftUnchanged) {
  // Holds one value for each kind of rewriting: a list to shorten, a string over 500 characters
  // and a key to mask. Any of them done in place would change the second dump.
  Value body = vx::json::parse("{\"items\": [1, 2, 3], \"text\": \"" + repeat('t', 700) + "\", \"password\": \"p\"}");
  const std::string before = vx::json::dump(body);
  (void)format_body_for_log(body);
  EXPECT_EQ(vx::json::dump(body), before);
}

TEST(FormatBodyForLog, ErrorsOtherThanNotJsonReachTheCaller) {
  // The brackets are balanced and valid JSON, only nested 5000 deep. The error must come out
  // instead of the body being taken for plain text.
  EXPECT_THROW((void)format_body_for_log(repeat('[', 5000) + repeat(']', 5000)), vx::RecursionError);

  Value cyclic = Value::list();
  // The added entry refers to the list it is put into, so walking down the value never reaches an
  // end.
  cyclic.as_list().items.push_back(cyclic);
  // EXPECT_THROW lets the test go on after a failure, so the clearing below runs either way.
  EXPECT_THROW((void)format_body_for_log(cyclic, 500, 5), vx::RecursionError);
  cyclic.as_list().items.clear();  // break the cycle so the list is freed
}

}  // namespace
