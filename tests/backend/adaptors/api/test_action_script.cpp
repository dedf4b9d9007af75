// The script action: each operation's inputs, result check and copy back,
// run against the in-process fixture service through a small libcurl
// stand-in for the REST connection's script requests.
#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/script_context.hpp"
#include "backend/adaptors/api/script_errors.hpp"
#include "backend/adaptors/api/script_templates.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/json.hpp"
#include "backend/filter/query.hpp"
#include "support/fixture_service.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::api {
namespace {

namespace fs = std::filesystem;
using test::FixtureAnswer;
using test::FixtureHost;
using test::FixtureRequest;

// ---- a connection whose script requests go out through libcurl ---------------

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  // libcurl hands the body over in pieces, so each call appends. Returning any count other than
  // the one received would make the transfer fail with a write error.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per complete header line, and the status line and the blank line that
// ends the block arrive the same way. "X-Total-Count: 1000" with its line ending becomes the pair
// ("X-Total-Count", "1000").
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The blank line has no colon and drops out here. The status line needs its own test, because a
  // reason phrase may contain a colon.
  if (auto colon = line.find(':'); colon != std::string::npos && line.rfind("HTTP/", 0) != 0) {
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces, find_first_not_of gives npos, and erasing npos
    // characters leaves the empty string, so such a header is kept with an empty value.
    value.erase(0, value.find_first_not_of(' '));
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

// A nonzero result makes curl_easy_perform stop with an error, which script_request then throws.
// The callback is optional, so it is tested for being set before it is called.
int give_up_when_abandoned(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* r = static_cast<const ScriptHttpRequest*>(request);
  return r->abandoned && r->abandoned() ? 1 : 0;
}

// Strings go out bare, because dumping them would add JSON quotes; other values take their JSON
// form, so a limit of 5 becomes "5" in a query or header.
std::string text_of(const Value& v) { return v.is_string() ? v.as_string() : json::dump(v); }

// Each request builds its own curl handle, lists and buffers, so overlapping calls share no
// transfer state. The mutex covers only the request count; `variables` is read without it, so set
// it while no script is running.
class CurlScriptConnection final : public APIConnection {
 public:
  explicit CurlScriptConnection(std::string api_root) : api_root_(std::move(api_root)) { name = "Scripted"; }

  ValueMap variables;

  ScriptHttpResponse script_request(const ScriptHttpRequest& request) override {
    // A URL that already starts with "http" is used as it stands. Anything else is a path glued to
    // the root, so it has to bring its own leading slash.
    std::string url = request.url.rfind("http", 0) == 0 ? request.url : api_root_ + request.url;
    CURL* h = curl_easy_init();
    if (request.params.is_map()) {
      std::string query;
      for (const auto& [k, v] : request.params.as_map()) {
        // A length of 0 tells libcurl to measure the text itself. The result belongs to libcurl's
        // allocator, hence curl_free. Only values are escaped; keys go in as written.
        char* escaped = curl_easy_escape(h, text_of(v).c_str(), 0);
        query += (query.empty() ? "" : "&") + text_of(k) + "=" + escaped;
        curl_free(escaped);
      }
      url += "?" + query;
    }
    ScriptHttpResponse answer;
    std::string body;
    // libcurl keeps pointers to the header list and the mime tree instead of copying them, so both
    // have to stay alive until the transfer is over.
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    if (request.headers.is_map()) {
      for (const auto& [k, v] : request.headers.as_map()) {
        headers = curl_slist_append(headers, (text_of(k) + ": " + text_of(v)).c_str());
      }
    }
    // Files take precedence: when they are given, the request is multipart and `data` is not sent.
    if (request.files.is_map()) {
      mime = curl_mime_init(h);
      for (const auto& [k, part] : request.files.as_map()) {
        // A part is a list of file name, content and, optionally, content type. The first two
        // entries are read without a size check, so every part must have them.
        const auto& items = part.as_list().items;
        curl_mimepart* p = curl_mime_addpart(mime);
        curl_mime_name(p, text_of(k).c_str());
        // Bytes are taken raw. Other content goes through text_of, so a non-string value is
        // uploaded as JSON text.
        const std::string content = items[1].is_bytes() ? items[1].as_bytes().data : text_of(items[1]);
        // libcurl copies the content here, which is why a string local to the loop is enough.
        // Passing the size keeps zero bytes inside the content.
        curl_mime_data(p, content.data(), content.size());
        curl_mime_filename(p, text_of(items[0]).c_str());
        if (items.size() > 2 && items[2].is_string()) curl_mime_type(p, items[2].as_string().c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    } else if (!request.data.is_none()) {
      // A string is taken to be a finished body and is sent unchanged; anything else is dumped to
      // JSON. `body` is declared outside this block because CURLOPT_POSTFIELDS stores only the
      // pointer, which must stay valid through curl_easy_perform.
      body = request.data.is_string() ? request.data.as_string() : json::dump(request.data);
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Scripts may send several requests at once from different threads, and libcurl's signal-based
    // timeouts are not fit for that.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // This replaces only the verb. The post options above would otherwise send POST, so a PUT or
    // PATCH with a body relies on this line.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.headers);
    // Progress reporting is off by default, and while it is off libcurl does not call the transfer
    // callback, so an abandoned request would run to its end.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, give_up_when_abandoned);
    // The callback gets a pointer to the caller's request. That is enough because
    // curl_easy_perform blocks, and the reference outlives it.
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request);
    const CURLcode code = curl_easy_perform(h);
    // The code stays 0 when no response arrived, so the CURLcode has to be examined before the
    // status.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status_code);
    // Everything is released before the throws below, so a failed request leaks nothing. Both free
    // functions accept null, which covers requests without files or headers.
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    {
      // Requests that failed are counted as well, since this runs before either error is thrown.
      std::lock_guard lock(mutex_);
      ++sent_;
    }
    if (code != CURLE_OK) throw ConnectionError(curl_easy_strerror(code));
    // Without raise_on_error a 404 is an ordinary answer for the script to inspect. The error
    // quotes the URL as the script gave it, not the joined one, so its text does not depend on the
    // root: "HTTP GET /missing returned 404".
    if (request.raise_on_error && (answer.status_code < 200 || answer.status_code > 299)) {
      throw script_http_error(request.method, request.url, answer.status_code, answer.body);
    }
    return answer;
  }
  [[nodiscard]] ValueMap script_connection_details() const override {
    ValueMap details;
    details.set("api_root", api_root_);
    return details;
  }
  // The insert test sets "username" here and reads it back through context.username.
  [[nodiscard]] ValueMap script_variable_dictionary() const override { return variables; }
  [[nodiscard]] int sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  VX_DECLARE_ERROR(ConnectionError, Error);
  std::string api_root_;
  std::mutex mutex_;
  int sent_ = 0;
};

// ---- fixture ---------------------------------------------------------------------

FixtureAnswer answer(std::string body, test::FixtureHeaders headers, std::chrono::milliseconds delay = {}) {
  // The given headers replace whatever the JSON answer came with. The delay holds back the
  // response headers, which keeps a request in flight long enough for others to overlap it.
  FixtureAnswer a = FixtureAnswer::json(std::move(body));
  a.headers = std::move(headers);
  a.header_delay = delay;
  return a;
}

// googletest builds a new fixture for each test, so the ids, the request journal and the script
// directory start afresh. Members are destroyed in reverse order, so the connection pointer is
// dropped before the service it points at stops.
class ScriptActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This runs once per test in the same process; libcurl counts repeated initialisations, so
    // later calls are harmless.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    table_ = std::make_shared<APITable>("users");
    for (auto [name, kind] : {std::pair{"id", FieldKindId::Integer}, {"name", FieldKindId::String},
                              {"status", FieldKindId::String}}) {
      auto f = field_kind(kind).make();
      f->name = name;
      // The name is set before post_init, and the field is complete before the table takes
      // ownership of it.
      f->post_init();
      table_->fields.add(std::move(f));
    }
    table_->primary_key_field_name = "id";
    connection_ = std::make_shared<CurlScriptConnection>(service_.url());
  }

  ScriptAction action(const std::string& name, const std::string& source) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // an action can read the file. Binary mode keeps line endings as written, and a reused name
    // overwrites the earlier script.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << source;
    ScriptAction a;
    a.script_file = path.string();
    return a;
  }
  RecordPtr user(const std::string& name, Value id = {}) {
    RecordInit init;
    init.table = table_;
    init.data.set("name", name);
    // Without an id the key is left unset, not stored as a none value given by the caller. The
    // insert test shows that such a record still sends "id": null.
    if (!id.is_none()) init.data.set("id", id);
    return Record::make(std::move(init));
  }
  // Echoes a created user with the next id.
  void users_route() {
    service_.route(FixtureHost::primary, "POST", "/users", [this](const FixtureRequest& r) {
      Value body = json::parse(r.body);
      // The increment comes first, so a counter starting at 100 gives the first created user id
      // 101. The body must be a JSON object, since as_map is called on it unchecked.
      body.as_map().set("id", ++next_id_);
      return FixtureAnswer::json(json::dump(body), 201);
    });
  }

  test::TempDir dir_;
  test::FixtureService service_;
  std::shared_ptr<APITable> table_;
  std::shared_ptr<CurlScriptConnection> connection_;
  std::atomic<int> next_id_{100};
  OperationOptions options_;
};

// Writing the new id into the data is not enough for the test's purpose: the script also calls
// set_primary_key_value() so that the record's primary key follows the data. The context entry
// carries the user name back to the test.
constexpr const char* kInsertScript = R"PY(
async def execute(context):
    response = await context.connection.request("POST", "/users", data=context.record.data)
    context.record.data["id"] = response.json()["id"]
    context.record.set_primary_key_value()
    context.record.context["seen_username"] = context.username
    return context.record
)PY";

// Shows that the script works on the caller's records and not on copies: ids written in Python
// must be visible through the pointers held here.
TEST_F(ScriptActionTest, InsertSetsTheReturnedIdsOnTheCallersRecords) {
  users_route();
  connection_->variables.set("username", "ada");
  auto a = action("insert.py", kInsertScript);
  RecordList records = {user("Ada"), user("Bob"), user("Cy")};
  RecordList returned = a.insert_records(*table_, records, connection_.get(), options_);
  ASSERT_EQ(returned.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(returned[i], records[i]) << "an input record returned is that very record";
    // The ids also prove the order of the runs. The service counts up from 101, so records 0, 1
    // and 2 must have been posted in turn to get 101, 102 and 103.
    EXPECT_EQ(records[i]->primary_key_value(), Value(101 + static_cast<int>(i)));
    EXPECT_EQ(*records[i]->data().find("id"), Value(101 + static_cast<int>(i)));
    EXPECT_EQ(*records[i]->context().find(std::string_view("seen_username")), Value("ada"));
  }
  const auto journal = service_.journal();
  ASSERT_EQ(journal.size(), 3u);
  // Fields that were not set travel as null, so the body has all three table columns although the
  // record was built with a name alone.
  EXPECT_EQ(json::parse(journal[1].body), json::parse(R"({"id": null, "name": "Bob", "status": null})"));

  // Without a user name the script gets the empty text; no records run no script.
  connection_->variables = {};
  RecordList one = {user("Di")};
  a.insert(*table_, one, connection_.get(), options_);
  EXPECT_EQ(*one[0]->context().find(std::string_view("seen_username")), Value(""));
  // The script here is an empty file with no execute function, so running it could not succeed.
  // The last check goes further and has no script path at all.
  EXPECT_TRUE(action("missing.py", "").insert_records(*table_, {}, connection_.get(), options_).empty());
  fs::remove(dir_ / "missing.py");
  EXPECT_TRUE(ScriptAction{}.insert_records(*table_, {}, connection_.get(), options_).empty());
}

// The script posts before it returns, so Bob's bad result comes after his request was sent.
TEST_F(ScriptActionTest, PerRecordRunsStopAtTheFirstBadResult) {
  users_route();
  auto a = action("second_none.py", R"PY(
async def execute(context):
    await context.connection.request("POST", "/users", data=context.record.data)
    return None if context.record.data["name"] == "Bob" else context.record
)PY");
  RecordList records = {user("Ada"), user("Bob"), user("Cy")};
  try {
    a.insert(*table_, records, connection_.get(), options_);
    ADD_FAILURE() << "no error";
  } catch (const ScriptReturnTypeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Script '" + a.script_file + "' returned None for 'insert' action. Expected: Record");
  }
  // Ada and Bob reached the service and Cy did not: the error on the second record ended the loop.
  EXPECT_EQ(service_.journal().size(), 2u);
  // What the first script wrote is counted as written; the others are not.
  EXPECT_EQ(records[0]->record_report().status, RecordStatus::CREATED);
  // Bob was posted, yet he has no status, because his script's result was refused.
  EXPECT_EQ(records[1]->record_report().status, std::nullopt);
  EXPECT_EQ(records[2]->record_report().status, std::nullopt);
}

// The script edits the record it was given and returns a new one, which separates the two effects:
// the edit shows on the caller's record, while the returned list holds the script's own object.
TEST_F(ScriptActionTest, UpdateGetsThePrimaryKeyAndNeverTheExistingRecords) {
  auto a = action("update.py", R"PY(
def execute(context):
    context.record.data["status"] = f"{context.record_id}:{context.existing_records}"
    return Record(table=context.table, data={"id": context.record_id, "name": "copy"})
)PY");
  RecordList records = {user("Ada", 7)};
  RecordList existing = {user("Old", 7)};
  RecordList returned = a.update_records(*table_, records, connection_.get(), options_);
  // The text joins record_id and existing_records, so "7:None" shows both the key that was passed
  // and the absence of existing records.
  EXPECT_EQ(*records[0]->data().find("status"), Value("7:None"));
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_NE(returned[0], records[0]);
  EXPECT_EQ(returned[0]->primary_key_value(), Value(7));
  EXPECT_EQ(returned[0]->table()->name, "users");
}

// Each case turns its outcome, whether a value or an error message, into one string, so good
// results and refusals share a table. For counts, 12.9 is accepted and cut to 12, while the string
// '12' is refused.
TEST_F(ScriptActionTest, SingleRunOperationsCheckTheirResults) {
  service_.route(FixtureHost::primary, "GET", "/users",
                 {answer(R"([{"id": 1, "name": "Ada"}])", {{"X-Total-Count", "1000"}})});
  struct Case {
    const char* operation;
    const char* body;  // the body of `async def execute(context):`
    const char* expected;  // the result's text, or the error message with "{file}"
  };
  const Case cases[] = {
      {"extract",
       "r = await context.connection.request('GET', '/users', params={'limit': context.limit})\n"
       "    return [Record(table=context.table, data=item) for item in r.json()]",
       "1 batch: Ada"},
      {"extract", "return []", "1 batch: "},
      {"extract", "return (1,)", "Script '{file}' returned tuple for 'extract' action. Expected: list"},
      {"source_count", "return int((await context.connection.request('GET', '/users')).headers['X-Total-Count'])",
       "1000"},
      {"source_count", "return 12.9", "12"},
      {"source_count", "return '12'", "Script '{file}' returned str for 'source_count' action. Expected: int"},
      {"source_count", "return float('inf')", "cannot convert float infinity to integer"},
      {"field_metadata", "return []", "Script '{file}' returned list for 'field_metadata' action. Expected: dict"},
      {"field_metadata",
       "return {'due': Field.load_from_data(name='due', field_type_name='date', calculated=True)}",
       "due: Date calculated"},
      {"extract_single", "return {}", "Script '{file}' returned dict for 'extract_single' action. Expected: Record"},
      {"extract_single",
       "return Record(table=context.table, data={'id': int(context.record_id), 'name': 'One'})",
       "record 5"},
      {"extract_single", "await context.connection.request('GET', '/missing')",
       "HTTP GET /missing returned 404. Response: no route for GET /missing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The prefix indents only the first line of the body, so any further line in a case has to
    // bring its own four spaces. The number gives every case its own script file.
    auto a = action("single_" + std::to_string(++n) + ".py",
                    std::string("async def execute(context):\n    ") + c.body + "\n");
    std::string got;
    try {
      const std::string op = c.operation;
      if (op == "extract") {
        ExtractOptions options;
        options.limit = 5;
        auto chunks = a.extract(*table_, connection_.get(), options);
        int batches = 0;
        std::string names;
        // Batches are counted as well as names because an empty list still yields one empty batch,
        // giving "1 batch: " and not "0 batch: ".
        while (auto chunk = chunks->next()) {
          ++batches;
          for (const auto& r : *chunk) names += r->data().find("name")->as_string();
        }
        got = std::to_string(batches) + " batch: " + names;
      } else if (op == "source_count") {
        got = std::to_string(a.source_count(*table_, connection_.get(), nullptr, options_));
      } else if (op == "field_metadata") {
        FieldMap fields = a.extract_field_metadata(*table_, connection_.get(), options_);
        for (const auto& [key, f] : fields) {
          got += key + ": " + std::string(f->type_name()) + (f->calculated ? " calculated" : "");
        }
      } else {
        // The id is passed as text, which is why the script converts it with int() before building
        // the record; the result is then the integer key 5.
        RecordPtr r = a.extract_single_record(*table_, "5", connection_.get(), options_);
        got = "record " + py_str(r->primary_key_value());
      }
    } catch (const std::exception& e) {
      got = e.what();
    }
    std::string expected = c.expected;
    // The script path is known only at run time, so the table holds a placeholder; 6 is the length
    // of "{file}". Expectations without it stay unchanged.
    if (auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, a.script_file);
    EXPECT_EQ(got, expected) << c.operation << ": " << c.body;
  }
}

// The script returns nothing. Its only effect is the assignment into context.table.fields, which
// has to reach the C++ table.
TEST_F(ScriptActionTest, ChoiceMetadataChangesTheTablesFieldsInPlace) {
  auto a = action("choices.py", R"PY(
async def execute(context):
    existing = context.table.fields["status"]
    choice = Field.load_from_data(name=existing.name, field_type_name="Choice")
    choice.values = ["new", "done"]
    context.table.fields["status"] = choice
)PY");
  a.apply_choice_field_metadata(*table_, connection_.get(), options_);
  // The field began as a String, so the cast gives null unless it was really replaced by a choice
  // field.
  const auto* status = dynamic_cast<const ChoiceField*>(table_->fields.find("status"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->values, (std::vector<std::string>{"new", "done"}));
  // Replacing a field under an existing key must keep its position; a removal followed by an
  // insertion could move "status".
  EXPECT_EQ(table_->fields.keys(), (std::vector<std::string>{"id", "name", "status"}));
}

// What a script raises, and what refuses what it returns, may quote a
// credential of its connection (a class it named after one, an error of
// its objects): the error keeps its kind, and its name, with the
// credential masked. The messages are python3's (str(KeyError(m)), the
// name a class made by type(m, (), {}) has) with m the mask.
template <class Kind>
bool of_kind(const std::exception& e) {
  // The cast also accepts subclasses of Kind. The test therefore compares the kind's name as well,
  // which pins the exact one.
  return dynamic_cast<const Kind*>(&e) != nullptr;
}

TEST_F(ScriptActionTest, AFailureQuotingACredentialKeepsItsKindWithTheCredentialMasked) {
  const std::string secret = "S3cr3t-Zq9x";
  const std::string m = "***REDACTED FOR LOGGING***";
  // The credential is registered before any script runs, so that it is known when the first error
  // message is formed.
  connection_->credentials().add(secret);
  users_route();
  struct Case {
    const char* operation;
    const char* body;  // after `secret = ...` in `async def execute(context):`
    bool (*kind)(const std::exception&);
    const char* kind_name;
    std::string expected;  // the message, "{file}" the script, or how it starts
  };
  const Case cases[] = {
      {"extract", "return type(secret, (), {})()", of_kind<ScriptReturnTypeError>, "ScriptReturnTypeError",
       "Script '{file}' returned " + m + " for 'extract' action. Expected: list"},
      {"extract", "return [type(secret, (), {})()]", of_kind<TypeError>, "TypeError",
       "Script '{file}' returned a " + m + " where a Record was expected."},
      {"extract",
       "class Listed(list):\n        def __iter__(self):\n            raise KeyError(secret)\n    return Listed()",
       of_kind<KeyError>, "KeyError", "'" + m + "'"},
      {"extract",
       "class Listed(list):\n        def __iter__(self):\n            raise ZeroDivisionError('by ' + secret)\n"
       "    return Listed()",
       of_kind<ZeroDivisionError>, "ZeroDivisionError", "by " + m},
      {"extract", "raise ValueError('boom with ' + secret)", of_kind<ScriptExecutionError>, "ScriptExecutionError",
       "Error in script '{name}': boom with " + m + "\n"},
      {"insert", "return type(secret, (), {})()", of_kind<ScriptReturnTypeError>, "ScriptReturnTypeError",
       "Script '{file}' returned " + m + " for 'insert' action. Expected: Record"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "quoting_" + std::to_string(++n) + ".py";
    // The secret is defined inside the script, so each body can raise it, name a class after it or
    // return an object of that class. The body follows at the same four-space indent.
    auto a = action(name, std::string("async def execute(context):\n    secret = '") + secret + "'\n    " + c.body +
                              "\n");
    std::string expected = c.expected;
    // Messages about a wrong result quote the full path and execution errors only the file name,
    // hence two placeholders. Both are six characters long.
    if (auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, a.script_file);
    if (auto at = expected.find("{name}"); at != std::string::npos) expected.replace(at, 6, name);
    SCOPED_TRACE(std::string(c.operation) + ": " + c.body);
    try {
      if (std::string(c.operation) == "extract") {
        ExtractOptions options;
        options.limit = 5;
        auto chunks = a.extract(*table_, connection_.get(), options);
        // Draining the chunks inside the try matters: an error may come from extract itself or
        // only when a batch is pulled, and both must land in the same handler.
        while (chunks->next()) {
        }
      } else {
        (void)a.insert(*table_, {user("Ada")}, connection_.get(), options_);
      }
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_TRUE(c.kind(e)) << what;
      // kind() belongs to the project's Error base, so an exception of any other family fails here
      // instead of passing on its message alone.
      const auto* ours = dynamic_cast<const Error*>(&e);
      ASSERT_NE(ours, nullptr) << what;
      EXPECT_EQ(std::string(ours->kind()), c.kind_name);
      // Only the start is compared, because an execution error goes on after its first line. The
      // next check searches the entire message, so the secret may not turn up in that remainder
      // either.
      EXPECT_EQ(what.substr(0, expected.size()), expected);
      EXPECT_EQ(what.find(secret), std::string::npos) << what;
    }
  }
}

// Each answer is held back for 300 ms, so requests gathered together must be in flight at the same
// time if they overlap at all. The check asks for a peak of 2, not 4, and so does not depend on
// all four being open at one moment.
TEST_F(ScriptActionTest, RequestsOverlap) {
  service_.route(FixtureHost::primary, "GET", "/slow", {answer("[]", {}, std::chrono::milliseconds(300))});
  auto gather = action("gather.py", R"PY(
import asyncio
async def execute(context):
    answers = await asyncio.gather(*[context.connection.request("GET", "/slow") for _ in range(4)])
    return len(answers)
)PY");
  EXPECT_EQ(gather.source_count(*table_, connection_.get(), nullptr, options_), 4);
  EXPECT_GE(service_.peak_in_flight(), 2);
}

// The module-level list `kept` survives between runs of the same action. The first run stores its
// context and returns 0; the second finds it and tries to send a request through it.
TEST_F(ScriptActionTest, AContextKeptPastItsCallFailsCleanly) {
  service_.route(FixtureHost::primary, "GET", "/users", {answer("[]", {})});
  auto a = action("kept.py", R"PY(
kept = []
async def execute(context):
    if kept:
        await kept[0].connection.request("GET", "/users")
    kept.append(context)
    return 0
)PY");
  EXPECT_EQ(a.source_count(*table_, connection_.get(), nullptr, options_), 0);
  try {
    (void)a.source_count(*table_, connection_.get(), nullptr, options_);
    ADD_FAILURE() << "the old context reached its connection";
  } catch (const ScriptExecutionError& e) {
    // rfind with position 0 tests for a prefix, which leaves the text after the first line free.
    EXPECT_EQ(std::string(e.what()).rfind("Error in script 'kept.py': The script context's operation has ended.\n", 0),
              0u)
        << e.what();
  }
  // The journal proves that the refusal came before anything was sent; an error raised after the
  // request would leave an entry.
  EXPECT_TRUE(service_.journal().empty());
}

TEST_F(ScriptActionTest, PathAndConnectionComeFirst) {
  // The script makes no requests, so it can run on any connection. A result of 0 means that the
  // adaptor directory is empty for this one.
  auto a = action("where.py", "def execute(context):\n    return len(context.adaptor_directory)\n");
  EXPECT_EQ(a.script_filepath(), a.script_file);
  EXPECT_EQ(a.source_count(*table_, connection_.get(), nullptr, options_), 0);
  try {
    (void)a.source_count(*table_, nullptr, nullptr, options_);
    ADD_FAILURE() << "ran without a connection";
  } catch (const AttributeError& e) {
    // A null connection appears to the caller as Python's own error for an attribute read on None.
    EXPECT_STREQ(e.what(), "'NoneType' object has no attribute 'variable_dictionary'");
  }
  // Every REST connection offers script requests, so a plain one runs it too.
  APIConnection plain;
  plain.name = "Plain";
  EXPECT_EQ(a.source_count(*table_, &plain, nullptr, options_), 0);
}

// The Extract and Source Count templates describe `context.query` as
// "(Query | None)": scripts read the filter as an object of its kind, with
// the attributes its stored form names, never as that stored dict.
class ScriptQueryTest : public ScriptActionTest {
 protected:
  // The generated script for `action` with its stub result replaced by
  // `body` (lines at the body's indent).
  ScriptAction from_template(const std::string& name, const std::string& action_name, const std::string& body) {
    std::string text = generate_script(action_name, "Queries");
    // The last return at body indent is taken as the stub. Searching from the end skips earlier
    // returns, and cutting there keeps the template's imports and signature, so the test runs
    // against what users are given.
    const std::size_t stub = text.rfind("\n    return ");
    // If the template changes shape, this fails loudly; otherwise substr(0, npos) would keep the
    // stub, and the body would be added after it.
    if (stub == std::string::npos) throw RuntimeError("no stub result in the template of " + action_name);
    return action(name, text.substr(0, stub) + "\n" + body);
  }
  // What the Extract script saw: str() of `seen` for `stored` (JSON text
  // of a stored filter, or "null").
  std::string seen_by_extract(const std::string& name, const std::string& stored, const std::string& seen) {
    // `seen` is pasted into the script as a Python expression over `q`. Its str() travels back in
    // the name field of a single record, because an extract script can return only records.
    auto a = from_template(name, "extract",
                           "    q = context.query\n"
                           "    seen = " + seen + "\n"
                           "    return [Record(table=context.table, data={\"name\": str(seen)})]\n");
    ExtractOptions options;
    if (stored != "null") options.query = filter::Query::from_value(json::parse(stored));
    try {
      auto chunks = a.extract(*table_, connection_.get(), options);
      std::string got;
      while (auto chunk = chunks->next()) {
        for (const auto& r : *chunk) got += r->data().find("name")->as_string();
      }
      return got;
    } catch (const std::exception& e) {
      // An error's text is returned as if it were the result, so a broken expression shows up in
      // the failed comparison next to the case that caused it.
      return e.what();
    }
  }
};

// One entry has a plain value and the other a formula, so both halves of a value-or-formula pair
// are covered.
constexpr const char* kBasic =
    R"({"type_name": "basic", "connection_id": "c1", "table_name": "users", "query_dict": {)"
    R"("status": {"value": "Active", "assignment": null}, "name": {"value": null, "assignment": "'A' + 'da'"}}})";
constexpr const char* kAtomic =
    R"({"type_name": "atomic_standard", "connection_id": "c1", "table_name": "users", "field": "status", )"
    R"("connective": "Is Equal To", "expression": {"expression_string": "'Active'", "validation_issues": []}, )"
    R"("expression_value": null, "query_string": "[status] = 'Active'"})";
// The second condition sits inside a nested NOT, so leaves() has to descend two levels to find
// both.
constexpr const char* kCombined =
    R"({"type_name": "combined_standard", "table_name": "users", "connective": "AND", "sub_queries": [)"
    R"({"type_name": "atomic_standard", "table_name": "users", "field": "status", "connective": "Contains", )"
    R"("expression": null, "expression_value": "Act"}, )"
    R"({"type_name": "combined_standard", "table_name": "users", "connective": "NOT", "sub_queries": [)"
    R"({"type_name": "atomic_standard", "table_name": "users", "field": "id", "connective": "Greater Than", )"
    R"("expression": null, "expression_value": 3}]}], )"
    R"("query_string": "[status] CONTAINS 'Act' AND NOT [id] > 3"})";
constexpr const char* kNative =
    R"({"type_name": "native", "table_name": "users", "query_string": {"value": "status=active", )"
    R"("assignment": null, "schema_version": 1}, "schema_version": 1})";
// The values repeat 2 and are out of order; the script sees the set {1, 2}, so duplicates and
// stored order do not survive.
constexpr const char* kList =
    R"({"type_name": "list", "table_name": "users", "field": "id", )"
    R"("expression": {"expression_string": "[1, 2]", "validation_issues": []}, "values": [2, 1, 2]})";

// The attribute lists include validation_issues and variables_used even where the stored text
// lacks them, so those cases also check that defaults are filled in.
TEST_F(ScriptQueryTest, ExtractScriptsReadTheFilterAsAQueryObject) {
  struct Case {
    const char* stored;
    const char* seen;      // a Python expression over `q`
    const char* expected;  // its str(), as Python writes it
  };
  const Case cases[] = {
      {"null", "q", "None"},
      {"null", "str(context)", "ScriptContext(table_name='users')"},
      // Every kind is a Query of its own class, with one attribute per
      // stored key besides the kind's fixed type_name, in the stored order.
      {kBasic, "[k.__name__ for k in type(q).__mro__[:2]]", "['BasicQuery', 'Query']"},
      {kBasic, "(q.type_name, list(q.__dict__))",
       "('basic', ['connection_id', 'table_name', 'validation_issues', 'variables_used', 'query_dict'])"},
      {kNative, "(q.type_name, list(q.__dict__))",
       "('native', ['connection_id', 'table_name', 'validation_issues', 'variables_used', 'query_string', "
       "'schema_version'])"},
      {kList, "(q.type_name, list(q.__dict__))",
       "('list', ['connection_id', 'table_name', 'validation_issues', 'variables_used', 'field', 'expression', "
       "'values'])"},
      {kAtomic, "([k.__name__ for k in type(q).__mro__[:3]], q.type_name, list(q.__dict__))",
       "(['AtomicStandardQuery', 'StandardQuery', 'Query'], 'atomic_standard', ['connection_id', 'table_name', "
       "'validation_issues', 'variables_used', 'field', 'connective', 'expression', 'expression_value', "
       "'query_string'])"},
      {kCombined, "([k.__name__ for k in type(q).__mro__[:3]], q.type_name, list(q.__dict__))",
       "(['CombinedStandardQuery', 'StandardQuery', 'Query'], 'combined_standard', ['connection_id', "
       "'table_name', 'validation_issues', 'variables_used', 'connective', 'sub_queries', 'query_string'])"},
      {kBasic, "str(context)", "ScriptContext(table_name='users', query=<Query>)"},
      // The basic kind's pairs as values-or-formulas.
      {kBasic, "(q.connection_id, q.table_name, q.validation_issues, q.variables_used)", "('c1', 'users', [], [])"},
      {kBasic, "[(name, v.value, v.assignment) for name, v in q.query_dict.items()]",
       "[('status', 'Active', None), ('name', None, \"'A' + 'da'\")]"},
      // An atomic condition: its field, its connective (equal to the
      // stored label, named as the member), its formula and its text.
      {kAtomic, "(q.is_atomic, q.field, q.connective == 'Is Equal To', q.connective.name, str(q.connective))",
       "(True, 'status', True, 'IsEqualTo', 'Is Equal To')"},
      {kAtomic, "(q.expression.expression_string, q.expression.validation_issues, q.expression_value)",
       "(\"'Active'\", [], None)"},
      {kAtomic, "q.query_string", "[status] = 'Active'"},
      // A combined filter: sub-queries are queries too, leaves() its
      // conditions depth first.
      {kCombined, "(q.is_atomic, q.connective == 'AND', q.connective.name, q.query_string)",
       "(False, True, 'AND', \"[status] CONTAINS 'Act' AND NOT [id] > 3\")"},
      {kCombined, "[(type(s).__name__, str(s.connective)) for s in q.sub_queries]",
       "[('AtomicStandardQuery', 'Contains'), ('CombinedStandardQuery', 'NOT')]"},
      {kCombined, "[(c.field, str(c.connective), c.expression, c.expression_value) for c in q.leaves()]",
       "[('status', 'Contains', None, 'Act'), ('id', 'Greater Than', None, 3)]"},
      {kNative, "(q.query_string.value, q.query_string.assignment, q.schema_version)", "('status=active', None, 1)"},
      {kList, "(q.field, q.expression.expression_string, q.values)", "('id', '[1, 2]', {1, 2})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(seen_by_extract("query_" + std::to_string(++n) + ".py", c.stored, c.seen), c.expected)
        << c.stored << "\n" << c.seen;
  }
}

// Each filter shape takes a different branch: no filter gives -1, the basic one counts its two
// query_dict entries, and the combined one counts its two leaves. Since -1 is expected back, a
// negative count passes through unchanged.
TEST_F(ScriptQueryTest, SourceCountScriptsReadTheFilterAsAQueryObject) {
  auto a = from_template("count.py", "source_count",
                         "    if context.query is None:\n"
                         "        return -1\n"
                         "    if context.query.type_name == \"basic\":\n"
                         "        return len(context.query.query_dict)\n"
                         "    return len(context.query.leaves())\n");
  struct Case {
    const char* stored;
    std::int64_t expected;
  };
  const Case cases[] = {{"null", -1}, {kBasic, 2}, {kCombined, 2}};
  for (const auto& c : cases) {
    // The pointer stays null for the "null" case, which the script must see as None.
    filter::QueryPtr query;
    if (std::string(c.stored) != "null") query = filter::Query::from_value(json::parse(c.stored));
    EXPECT_EQ(a.source_count(*table_, connection_.get(), query, options_), c.expected) << c.stored;
  }
}

}  // namespace
}  // namespace vx::adaptors::api
