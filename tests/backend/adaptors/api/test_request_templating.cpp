// Placeholders filled once, record values as values, and the credentials a
// connection holds: masked in logs, kept from hosts that are not its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/credentials.hpp"
#include "backend/adaptors/api/request_templating.hpp"
#include "backend/core/json.hpp"

namespace vx::adaptors::api {
namespace {

// Builds a plain variable, with the same data type whatever the value is. Those made by
// make_record_variable are the other kind, which is_record_variable tells apart and whose values
// are encoded in URLs.
projects::VariablePtr variable(const std::string& name, Value value) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type("other");
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

TEST(RequestTemplating, PlaceholdersAreFilledOnceAndRecordValuesEncodedInUrls) {
  // The order matters twice: a repeated name resolves to its last entry, so <n> gives 3, and the
  // checks after the loop pick entries by position, 0 being a plain variable and 4 a record
  // variable.
  const std::vector<projects::VariablePtr> variables{
      variable("password", Value("s3cret-pass")),
      variable("who", Value("<password>")),
      variable("n", Value(2)),
      variable("n", Value(3)),  // the later one wins
      make_record_variable("id", Value("a/../b?x=1"), "string"),
      make_record_variable("key", Value("a:b@c~d"), "string"),
      make_record_variable("name", Value("Zoë & co"), "string"),
  };
  // The expected result is JSON text, so its quotes show the type: 3 is the number itself, while
  // "3" would be a text.
  struct Case {
    const char* name;
    Value source;
    PlaceholderUse use;
    const char* expected;
  };
  // In "<<n> <nope>" the first bracket opens no known name and stays, <n> becomes 3 and <nope> is
  // left alone, giving "<3 <nope>". Map keys are not filled, only the values under them. In URL
  // use the slashes and question mark of a record id are escaped, since otherwise "a/../b?x=1"
  // would add path segments and start a query.
  const std::vector<Case> cases = {
      {"an inserted value is not read again", Value("hi <who>"), PlaceholderUse::value, R"("hi <password>")"},
      {"a whole placeholder gives the value itself", Value("<n>"), PlaceholderUse::value, "3"},
      {"unknown names stay; an inner placeholder still fills", Value("<<n> <nope>"), PlaceholderUse::value,
       R"("<3 <nope>")"},
      {"built-ins", Value("<TRUE>/<NONE>"), PlaceholderUse::value, R"("True/")"},
      {"nested texts", json::parse(R"({"a": ["<n>", {"b": "x<n>"}], "<n>": 1})"), PlaceholderUse::value,
       R"({"a": [3, {"b": "x3"}], "<n>": 1})"},
      {"a record id is one path segment", Value("items/<id>/files"), PlaceholderUse::url,
       R"("items/a%2F..%2Fb%3Fx%3D1/files")"},
      {"other characters go as written", Value("items/<key>"), PlaceholderUse::url, R"("items/a:b@c~d")"},
      {"spaces, non-ASCII and & in a query value", Value("q?name=<name>&n=<n>"), PlaceholderUse::url,
       R"("q?name=Zo%C3%AB%20%26%20co&n=3")"},
      {"outside a URL a record value is not encoded", Value("<id>"), PlaceholderUse::value, R"("a/../b?x=1")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(json::dump(fill_placeholders(tc.source, variables, tc.use)), tc.expected);
  }
  // A record variable has to be recognisable after it is made, because the filling treats its
  // value differently in a URL.
  EXPECT_TRUE(is_record_variable(*variables[4]));
  EXPECT_FALSE(is_record_variable(*variables[0]));
  // Bytes that are UTF-8 are filled and stay bytes; others pass unchanged.
  EXPECT_EQ(fill_placeholders(Value(Bytes{"n=<n>"}), variables), Value(Bytes{"n=3"}));
  // The byte 0xFF never occurs in UTF-8, so the whole value is left as it is, its <n> included.
  EXPECT_EQ(fill_placeholders(Value(Bytes{"\xff<n>"}), variables), Value(Bytes{"\xff<n>"}));
}

TEST(ConnectionCredentials, OriginsOfUrls) {
  struct Case {
    const char* url;
    const char* origin;  // "" for none
  };
  // An origin is scheme, host and port in one comparable form: scheme and host in lower case, user
  // and password dropped, the default port written out (443 for https, 80 for http), and the
  // brackets of an IPv6 address kept.
  for (const Case& tc : std::vector<Case>{
           {"https://API.Example.test/v1/items?x=1", "https://api.example.test:443"},
           {"http://user:pw@127.0.0.2:8080/x", "http://127.0.0.2:8080"},
           {"http://[::1]/x", "http://[::1]:80"},
           {"HTTP://host", "http://host:80"},
           {"ftp://host/x", ""},
           {"/relative/path", ""},
       }) {
    SCOPED_TRACE(tc.url);
    // A URL without an origin gives no value, which value_or turns into the empty text of the
    // table.
    EXPECT_EQ(url_origin(tc.url).value_or(""), tc.origin);
  }
}

TEST(ConnectionCredentials, MaskedInLogsByValueAndByName) {
  CurrentCredentials credentials;
  credentials.add("tok-123456");
  // An empty credential is not kept, as an empty text would match everywhere when masking. The
  // token added twice is held once.
  credentials.add("");
  credentials.add("tok-123456");
  EXPECT_EQ(credentials.values(), std::vector<std::string>{"tok-123456"});
  EXPECT_EQ(credentials.mask("url?t=tok-123456&x=1"), "url?t=***REDACTED FOR LOGGING***&x=1");

  // Three reasons to mask meet here. Authorization is masked by its name but keeps the scheme word
  // Bearer, X-Api-Key is masked by its name although "k" is no held credential, and Accept is
  // masked because its value is one.
  const Value headers = json::parse(R"({"Authorization": "Bearer abc", "X-Api-Key": "k", "Accept": "tok-123456"})");
  EXPECT_EQ(json::dump(credentials.mask_part(headers)),
            R"({"Authorization": "Bearer ***REDACTED FOR LOGGING***", "X-Api-Key": "***REDACTED FOR LOGGING***", )"
            R"("Accept": "***REDACTED FOR LOGGING***"})");
  // One removal is enough although the token was added twice: additions are not counted.
  credentials.remove("tok-123456");
  EXPECT_EQ(credentials.mask("tok-123456"), "tok-123456");
}

TEST(ConnectionCredentials, StrippedFromARequestPartByPart) {
  CurrentCredentials credentials;
  credentials.add("key-987654");
  // The four parts are passed as variables because strip edits them in place and its result tells
  // whether anything was removed. The authorization and Cookie headers hold no known credential,
  // so they go by name, and in lower case too. Removing the query parameter takes its "&" along
  // and leaves page=2 intact.
  std::string url = "http://127.0.0.2:8000/items?page=2&api_key=key-987654";
  Value headers = json::parse(R"({"authorization": "Basic x", "Cookie": "s=1", "X-Key": "key-987654", "Accept": "*/*"})");
  Value params = json::parse(R"({"token": "key-987654", "page": 2})");
  Value data = json::parse(R"({"secret": "key-987654", "name": "Ann"})");
  EXPECT_TRUE(credentials.strip(url, headers, params, data));
  EXPECT_EQ(url, "http://127.0.0.2:8000/items?page=2");
  EXPECT_EQ(json::dump(headers), R"({"Accept": "*/*"})");
  EXPECT_EQ(json::dump(params), R"({"page": 2})");
  EXPECT_EQ(json::dump(data), R"({"name": "Ann"})");
  // Nothing to strip: nothing changes.
  EXPECT_FALSE(credentials.strip(url, headers, params, data));
}

}  // namespace
}  // namespace vx::adaptors::api
