// The context an adaptor script receives: its table name, extra inputs,
// shared artifact paths (inside the run's shared folder only) and text form.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include "backend/adaptors/api/script_python.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/execution_support.hpp"
#include "backend/python/gil.hpp"
#include "support/temp_dir.hpp"

namespace vx::adaptors::api {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;

// Runs Python expressions against the script runtime from C++ and compares the printed outcome
// with expected text. Test rows go through the fixture's eval() or show(), which fill a namespace
// with the runtime, these helpers and an execution, then return a string. The helpers turn an
// exception into text, so a refusal is checked in the same way as a result. Rows of one test share
// the same execution and folders on disk, so a folder made by one row is still there for the next.
constexpr const char* kHelpers = R"PY(
def attempt(make):
    try:
        return repr(make())
    except Exception as e:
        return f"{type(e).__name__}: {e}"

def tracked(context, name):
    try:
        outcome = context.shared_artifact_path(name)
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    return f"{outcome} | {context._shared_artifact_paths}"
)PY";

class ScriptContextTest : public ::testing::Test {
 protected:
  // The shared folder is deleted once its path is known, so a test can show that the Python side
  // creates it again. fs::remove throws on a folder that has content, so this relies on the folder
  // being empty at this point.
  void SetUp() override {
    project_->path = dir_.path() / "Orders";
    project_->add_procedure("proc00000001", "Nightly", {{"s1", "Run Script", "Tidy", true}});
    run_ = projects::Execution::create({.project = project_, .procedure_id = "proc00000001"});
    shared_ = run_->shared_artifact_dir();
    fs::remove(shared_);
    fs::create_directories(dir_ / "outside");
  }
  // repr() of `expression`, or "<kind>: <message>", with `ns` holding the
  // runtime, the helpers, `execution` and `outside`.
  std::string eval(const std::string& expression) { return show("attempt(lambda: " + expression + ")"); }
  // str() of `expression`.
  std::string show(const std::string& expression) {
    // Held until the method returns, because every step below touches Python objects. It is
    // declared before the namespace so that the namespace is released while the lock is still
    // held.
    python::Gil gil;
    py::dict ns(script_python::runtime());
    // Sets the full builtins, so that the helpers and test expressions can use names such as repr,
    // type and Exception whatever the runtime itself offers.
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(kHelpers, ns);
    // Python gets a plain pointer here; run_ stays the owner and must outlive the evaluation.
    ns["execution"] = script_python::make_execution(run_.get(), uses_);
    ns["outside"] = (dir_ / "outside").string();
    ns["shared"] = shared_.string();
    // str() leaves text as it is, so the quotes that attempt() adds through repr() survive: eval()
    // gives 'Users' with quotes, where show() of the same string would have none.
    return py::str(py::eval(expression, ns)).cast<std::string>();
  }

  // Declared first and so destroyed last, after the execution and project whose paths lie inside
  // it.
  test::TempDir dir_;
  std::shared_ptr<test::FakeProject> project_ = std::make_shared<test::FakeProject>();
  projects::ExecutionPtr run_;
  std::shared_ptr<script_python::RequestsInFlight> uses_ = std::make_shared<script_python::RequestsInFlight>();
  fs::path shared_;
};

TEST_F(ScriptContextTest, InputsAndTextForm) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  // An empty table_name falls back to the table's own name, while a non-empty one wins: 'Users'
  // with 'Other' gives 'Other'. The text form drops empty values, and record_id=0 counts as empty
  // too.
  const Case cases[] = {
      {"ScriptContext(None, table=APITable(name='Users'), table_name='').table_name", "'Users'"},
      {"ScriptContext(None).table_name", "''"},
      {"ScriptContext(None, APITable(name='Users'), 'Other').table_name", "'Other'"},
      {"ScriptContext(None, flavour='sweet').flavour", "'sweet'"},
      {"ScriptContext(None, _shared_artifact_paths=['kept'])._shared_artifact_paths", "['kept']"},
      {"ScriptContext(None).shared_artifact_dir", "None"},
      {"(ScriptContext(None, username='ada', adaptor_directory='/a').username, ScriptContext(None).username)",
       "('ada', '')"},
      {"ScriptContext(None, APITable(name='Users'), records=[Record(), Record(), Record()])",
       "ScriptContext(table_name='Users', records=[3 records])"},
      {"ScriptContext(None)", "ScriptContext(table_name='')"},
      {"ScriptContext(None, records=[], record_id='')", "ScriptContext(table_name='')"},
      {"ScriptContext(None, record_id=0, query={'a': 1})", "ScriptContext(table_name='', query=<Query>)"},
      {"ScriptContext(None, record=Record(), record_id='x')",
       "ScriptContext(table_name='', record=<Record>, record_id='x')"},
      // Without an execution the name is not even looked at.
      {"ScriptContext(None).shared_artifact_path('')",
       "RuntimeError: context.shared_artifact_path() is not available in this context."},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
}

TEST_F(ScriptContextTest, ModelClassesBehaveAsTheCxxModels) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  const char* users = "APITable(name='users', primary_key_field_name='id', "
                      "fields={'id': Field.load_from_data(name='id'), 'name': Field.load_from_data(name='name')})";
  // Rows cover the filled-in defaults: a field missing from data becomes None, a blank id is taken
  // from the context, and an unknown field type ends up as String. file_size is the decoded
  // length, 5 for hello, not the 8 characters of the base64 text.
  const Case cases[] = {
      {"Record(table=USERS, data={'name': 'Ada'}).data", "{'name': 'Ada', 'id': None}"},
      {"Record(table=USERS, data={'id': 7}).primary_key_value", "7"},
      {"Record(table=USERS, data={'id': ''}, context={'id': 'c1'}).data['id']", "'c1'"},
      {"(lambda r: (r.set_primary_key_value(9), r.data['id'], r.primary_key_value)[1:])(Record(table=USERS))",
       "(9, 9)"},
      {"Record(data={'a': 1}, primary_key_value='k').primary_key_value", "'k'"},
      {"type(Field.load_from_data(name='s', field_type_name='Choice')).__name__", "'ChoiceField'"},
      {"Field.load_from_data(name='s', field_type_name='varchar(20)').type_name", "'String'"},
      {"Field.load_from_data(name='s', field_type_name='no such type').type_name", "'String'"},
      {"Field.load_from_data(name='s', field_type_name='x', custom_types={'x': 'Integer'}).type_name", "'Integer'"},
      {"Field.load_from_data(name='due', calculated=True).calculated", "True"},
      {"Field.load_from_data(name='s', extra=1)",
       "TypeError: Field.load_from_data() got an unexpected keyword argument 'extra'"},
      {"Attachment(file_name='a.txt', base64_data='aGVsbG8=').file_size", "5"},
      {"Attachment(file_name='a.txt', base64_data=b'aGVsbG8=').file_type", "'text/plain'"},
      {"Attachment(file_name='a.txt', base64_data='aGVsbG8=').decoded_data()", "b'hello'"},
      {"[m.name for m in DataTypes][:3]", "['Boolean', 'Integer', 'Numeric']"},
  };
  for (const auto& c : cases) {
    std::string expression = c.expression;
    // The search restarts from the beginning each time and ends only because the replacement
    // contains no upper-case USERS.
    for (auto at = expression.find("USERS"); at != std::string::npos; at = expression.find("USERS")) {
      expression.replace(at, 5, users);
    }
    EXPECT_EQ(eval(expression), c.expected) << c.expression;
  }
}

TEST_F(ScriptContextTest, SharedArtifactPathsStayInsideTheSharedFolder) {
  const std::string shared = shared_.string();
  // Must come before the next two steps: reading shared_artifact_dir brings back the folder that
  // SetUp removed, and the link below needs it to exist.
  EXPECT_EQ(eval("ScriptContext(None, execution=execution).shared_artifact_dir"), "'" + shared + "'");
  EXPECT_TRUE(fs::is_directory(shared_));
  // Makes 'link/x.txt' look like a path inside the folder while it really leads outside, so a
  // check on the text alone would let it through.
  fs::create_directory_symlink(dir_ / "outside", shared_ / "link");

  struct Case {
    const char* name;  // a Python expression
    std::string outcome;
    std::string tracked;
  };
  const std::string report = shared + "/report.csv";
  // Dots are resolved before the check: 'a/../b.txt' becomes b.txt in the folder, while '.' is the
  // folder itself and is refused. The doubled backslash leaves the zero character for Python to
  // create, as a real one would end the C string early.
  const Case cases[] = {
      {"'report.csv'", report, "['" + report + "']"},
      {"'sub/out.json'", shared + "/sub/out.json", "['" + shared + "/sub/out.json']"},
      {"'a/../b.txt'", shared + "/b.txt", "['" + shared + "/b.txt']"},
      {"''", "ValueError: shared_artifact_path() requires a non-empty string filename", "[]"},
      {"5", "ValueError: shared_artifact_path() requires a non-empty string filename", "[]"},
      {"'a\\x00b'", "ValueError: shared_artifact_path() filename contains an invalid character", "[]"},
      {"'/etc/passwd'", "ValueError: shared_artifact_path() filename must be relative, not absolute", "[]"},
      {"'../../../escape.txt'", "ValueError: shared_artifact_path() filename resolves outside the artifact directory",
       "[]"},
      {"'.'", "ValueError: shared_artifact_path() filename resolves outside the artifact directory", "[]"},
      {"'link/x.txt'", "ValueError: shared_artifact_path() filename resolves outside the artifact directory", "[]"},
  };
  for (const auto& c : cases) {
    // Uses show() because tracked() already returns text; eval() would put quotes around it. A
    // refused name must also leave the tracked list empty.
    EXPECT_EQ(show(std::string("tracked(ScriptContext(None, execution=execution), ") + c.name + ")"),
              c.outcome + " | " + c.tracked)
        << c.name;
  }
  // Asking for 'sub/out.json' created the parent folder, although no file was written.
  EXPECT_TRUE(fs::is_directory(shared_ / "sub"));
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "x.txt"));
  // One context asking twice tracks the path once.
  EXPECT_EQ(eval("(lambda c: (c.shared_artifact_path('report.csv'), c.shared_artifact_path('report.csv'), "
                 "c._shared_artifact_paths))(ScriptContext(None, execution=execution))"),
            "('" + report + "', '" + report + "', ['" + report + "'])");
}

}  // namespace
}  // namespace vx::adaptors::api
