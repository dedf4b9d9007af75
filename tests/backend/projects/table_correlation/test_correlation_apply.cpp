// Translating identifiers: the cache, the two batched reads, failures per
// identifier, debug capture and parents filled first (bounded).
#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include "backend/core/errors.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/table_correlation/correlation_fixture.hpp"
#include "backend/projects/variables.hpp"
#include "backend/python/conversion.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::test {
namespace {

namespace py = pybind11;
using python::object_of;

// Company i has the target row 100 + i, whose ext_id is the text of i: id 2 translates to key 102.
class CorrelationApply : public CorrelationTest {
 protected:
  void SetUp() override {
    CorrelationTest::SetUp();
    for (int i = 1; i <= 3; ++i) {
      src->put(companies, {{"id", i}, {"name", "C" + std::to_string(i)}});
      tgt->put(t_companies, {{"id", 100 + i}, {"ext_id", std::to_string(i)}, {"name", "T" + std::to_string(i)}});
    }
    company = add_correlation("company", "companies", "t_companies", {{"ext_id", "source_id"}});
    company->initialise_lookups(*execution);
  }
  // Sums the extract calls of both connections. Tests compare the sum before and after a call to
  // see whether the cache answered.
  int reads() const { return src->extract_calls.load() + tgt->extract_calls.load(); }
  // Absent target records and an empty list both give an empty vector, so a test that cares about
  // the difference checks target_records itself.
  static std::vector<Value> target_ids(const projects::TableCorrelationResult& r) {
    std::vector<Value> out;
    if (r.target_records)
      for (const auto& t : *r.target_records) out.push_back(t->primary_key_value());
    return out;
  }

  projects::TableCorrelationPtr company;
};

// Four ids go in and three results come out, keyed by text. 1 and 2 have a source row and 99 has
// none, hence the "3 unique, only found 2" in the log.
TEST_F(CorrelationApply, TranslatesOnceAndAnswersFromTheCache) {
  auto first = apply(*company, {Value(1), Value("1"), Value(2), Value(99)});
  ASSERT_EQ(first.size(), 3U);  // 1 and "1" are one identifier
  EXPECT_TRUE(first.at("1").success);
  EXPECT_EQ(target_ids(first.at("1")), (std::vector<Value>{Value(101)}));
  EXPECT_EQ(target_ids(first.at("2")), (std::vector<Value>{Value(102)}));
  EXPECT_FALSE(first.at("99").success);
  EXPECT_EQ(*first.at("99").message, "No source record found matching id '99'.");
  EXPECT_TRUE(first.at("1").source_lookup_debug.is_none());  // no debug unless asked
  // 99 failed and so is missing from the cache.
  EXPECT_EQ(company->keys(), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(logged("Expected to find 3 unique source records, but only found 2. Other source ids resulted in no "
                     "match or multiple matches."));

  const int before = reads();
  // 2 was an integer in the first call and is text here; both become the key "2", so the cached
  // entry serves either kind.
  auto again = apply(*company, {Value("2"), Value(1)});
  EXPECT_EQ(reads(), before);  // every id cached: nothing read
  EXPECT_EQ(target_ids(again.at("2")), (std::vector<Value>{Value(102)}));
  EXPECT_TRUE(apply(*company, {}).empty());

  // A failure is not cached: the next call asks again.
  src->put(companies, {{"id", 99}, {"name", "late"}});
  tgt->put(t_companies, {{"id", 199}, {"ext_id", "99"}, {"name", "T99"}});
  // Would still fail if the first answer for 99 had been stored; the rows added above are found
  // because it was not.
  EXPECT_EQ(target_ids(apply(*company, {Value(99)}).at("99")), (std::vector<Value>{Value(199)}));
}

// Separates two ways of finding nothing. No source record is a failure, while a source record
// without a target is a success with an empty list, here id 6.
TEST_F(CorrelationApply, FailuresAndEmptyAnswers) {
  src->put(companies, {{"id", 6}, {"name", "no target"}});
  auto r = apply(*company, {Value(6), Value("")}, true);
  EXPECT_EQ(r.at("").source_lookup_debug.as_map().find("match_count")->as_int(), 0);
  EXPECT_EQ(*r.at("").message, "No source record found matching id ''.");
  EXPECT_TRUE(r.at("6").success);
  ASSERT_TRUE(r.at("6").target_records);
  EXPECT_TRUE(r.at("6").target_records->empty());
  EXPECT_EQ(company->keys(), (std::vector<std::string>{"6"}));  // the empty answer is cached

  // Without a query: cached ids from the cache, others an empty success.
  auto plain = add_correlation("plain", "companies", "t_companies", {});
  plain->initialise_lookups(*execution);
  // Put in by hand, since a correlation without a query has no way to translate an id itself.
  plain->cache.set("1", std::vector<RecordPtr>{});
  // The second round shows that the first left nothing behind for id 2: it gets the same message,
  // and the cache still has one key.
  for (int round = 0; round < 2; ++round) {
    auto p = apply(*plain, {Value(1), Value(2)}, true);
    EXPECT_FALSE(p.at("1").message);
    EXPECT_EQ(*p.at("2").message,
              "No query is defined for correlation 'plain' and source id '2' was not found in the cache.");
    EXPECT_TRUE(p.at("2").success);
    EXPECT_TRUE(p.at("2").source_lookup_debug.is_none());
    EXPECT_EQ(plain->keys().size(), 1U);
  }
  // Simple mapping refuses, even with nothing to do.
  plain->use_simple_mapping = true;
  EXPECT_THROW((void)apply(*plain, {}), NotImplementedError);
}

// A source table without a unique key: two rows carry the id 7. Whether the
// id is read alone, batched with others or one by one, both rows count.
TEST_F(CorrelationApply, TwoSourceRecordsSharingAnIdAreSeveral) {
  // Both rows stay in the table although they share the key column's value, which is what makes id
  // 7 ambiguous.
  src->put(companies, {{"id", 7}, {"name", "first"}});
  src->put(companies, {{"id", 7}, {"name", "second"}});
  // The target side has exactly one match for 7, so the failure can only come from the source
  // side.
  tgt->put(t_companies, {{"id", 107}, {"ext_id", "7"}, {"name", "T7"}});
  const std::string several = "Multiple source records found matching id '7'.";
  // First 7 alone as an integer, then as text between two ids that translate. Nothing is stored
  // for 7, so the second pass has to read it again.
  for (const auto& ids : {std::vector<Value>{Value(7)}, std::vector<Value>{Value(1), Value("7"), Value(2)}}) {
    auto r = apply(*company, ids, true);
    EXPECT_FALSE(r.at("7").success);
    EXPECT_EQ(r.at("7").message.value_or(""), several);
    EXPECT_EQ(r.at("7").source_lookup_debug.as_map().find("match_count")->as_int(), 2);
    EXPECT_FALSE(company->cache.contains("7"));  // asked again next time
  }
  // An ambiguous id does not spoil its neighbours: 1 shared a batch with 7 and still succeeds.
  EXPECT_TRUE(apply(*company, {Value(1)}).at("1").success);

  // Calls the source lookup directly with a variable named id, the route that reads one identifier
  // at a time.
  projects::VariableInit id;
  id.name = "id";
  id.data_type = projects::variable_type("other");
  id.value = Value(7);
  lookup::VariableLists one_by_one;
  // The label "7" is also the key under which the result is found below.
  one_by_one.emplace_back("7", lookup::Variables{projects::Variable::make(std::move(id))});
  const auto individual = company->source_lookup->fetch_individually(nullptr, one_by_one, {}, execution.get());
  ASSERT_TRUE(individual.find("7") != nullptr && individual.find("7")->records);
  // The lookup returns both records instead of failing or keeping the first, so the caller can
  // tell one match from several.
  EXPECT_EQ(individual.find("7")->records->size(), 2U);
}

// With debug asked for, a fresh translation carries a map for the source lookup and one for the
// target lookup. The id went in as the integer 3 and shows up in the query parameters as the text
// "3".
TEST_F(CorrelationApply, DebugCaptureCarriesLookupsAndQueryParameters) {
  auto r = apply(*company, {Value(3)}, true);
  // This reference and the map taken from it point into r, so r must not be reassigned while they
  // are in use.
  const auto& found = r.at("3");
  ASSERT_TRUE(found.target_lookup_debug.is_map());
  const ValueMap& t = found.target_lookup_debug.as_map();
  EXPECT_EQ(t.find("lookup_name")->as_string(), "t_companies target correlation lookup");
  EXPECT_EQ(t.find("match_count")->as_int(), 1);
  ASSERT_TRUE(t.find("query_params")->is_map());
  EXPECT_EQ(t.find("query_params")->as_map().find("source_id")->as_string(), "3");
  EXPECT_EQ(found.source_lookup_debug.as_map().find("lookup_name")->as_string(),
            "companies source correlation lookup");
  EXPECT_TRUE(found.parent_correlation_debug.is_none());  // no parents
  EXPECT_TRUE(logged("No parent correlations to populate for correlation 'company'."));
  // From the cache: no debug.
  EXPECT_TRUE(apply(*company, {Value(3)}, true).at("3").target_lookup_debug.is_none());
}

TEST_F(CorrelationApply, ParentsFillFirstAndReportTheirGrowth) {
  // The three departments ask for the companies "1", "2" and "". Only "1" still needs translating
  // into a target, as "2" is cached below and "" has no source record.
  src->put(departments, {{"id", 10}, {"name", "D10"}, {"company_id", "1"}});
  src->put(departments, {{"id", 11}, {"name", "D11"}, {"company_id", "2"}});
  src->put(departments, {{"id", 12}, {"name", "D12"}, {"company_id", ""}});
  tgt->put(t_departments, {{"id", 210}, {"ext_id", "10"}, {"company_ref", "101"}});
  auto dept = add_correlation("dept", "departments", "t_departments", {{"ext_id", "source_id"}});
  dept->initialise_lookups(*execution);
  dept->source_lookup->fields.reset();  // the parent formula reads company_id
  // For each source department the formula yields its company_id, so department 10 asks the
  // company correlation for "1". The parent is added by hand because dept's query does not mention
  // company.
  dept->parents.push_back({company, std::make_shared<formula::Expression>("source_company_id")});
  company->cache.set("2", std::vector<RecordPtr>{});  // already known
  auto r = apply(*dept, {Value(10), Value(11), Value(12)}, true);
  // "1" was translated; "2" came from the cache; "" is an id like any other.
  EXPECT_EQ(company->keys(), (std::vector<std::string>{"2", "1"}));
  ASSERT_TRUE(r.at("10").parent_correlation_debug.is_list());
  const auto& d = r.at("10").parent_correlation_debug.as_list().items.at(0).as_map();
  EXPECT_EQ(d.find("correlation_name")->as_string(), "company");
  // "1" had to be translated, so this is no cache hit. Its one match is target 101, and the cache
  // size of 2 counts "2" and the newly added "1".
  EXPECT_FALSE(d.find("cache_hit")->as_bool());
  EXPECT_EQ(d.find("match_count")->as_int(), 1);
  EXPECT_EQ(d.find("cache_size")->as_int(), 2);
  EXPECT_TRUE(logged("Populating parent correlation 'company' for correlation 'dept'."));
  EXPECT_EQ(target_ids(r.at("10")), (std::vector<Value>{Value(210)}));
}

// Employees whose managers are employees: a self-referring correlation.
class SelfReferring : public CorrelationTest {
 protected:
  void SetUp() override {
    CorrelationTest::SetUp();
    people = src->add_table("people", {"id", "manager_id"}, "id");
    t_people = tgt->add_table("t_people", {"id", "ext_id"}, "id");
    employee = add_correlation("employee", "people", "t_people", {{"ext_id", "source_id"}});
    employee->initialise_lookups(*execution);
    employee->source_lookup->fields.reset();  // the parent formula reads manager_id
    // The correlation is listed as its own parent, so a person's manager is translated by the same
    // correlation, and through the same cache, before the person.
    employee->parents.push_back({employee, std::make_shared<formula::Expression>("source_manager_id")});
  }
  // Adds a person with the target row 1000 + id, so 3 gets 1003. A null manager ends the chain.
  void person(int id, const Value& manager) {
    src->put(people, {{"id", id}, {"manager_id", manager}});
    tgt->put(t_people, {{"id", 1000 + id}, {"ext_id", std::to_string(id)}});
  }
  std::shared_ptr<InMemoryTable> people, t_people;
  projects::TableCorrelationPtr employee;
};

// Cache keys come back in the order they were filled, which is how the test sees who was
// translated first. 3 reports to 4 and 4 to nobody, giving "4" and then "3".
TEST_F(SelfReferring, ManagersFillFirstAndACycleEnds) {
  person(3, Value("4"));
  person(4, Value());
  person(1, Value("2"));  // 1 and 2 manage each other
  person(2, Value("1"));
  auto r = apply(*employee, {Value(3)});
  EXPECT_EQ(employee->keys(), (std::vector<std::string>{"4", "3"}));  // the manager first
  // 1 needs 2, and 2 needs 1 again. The loop is cut there, so 2 is stored first and 1 after it.
  r = apply(*employee, {Value(1)});
  EXPECT_TRUE(r.at("1").success);
  EXPECT_EQ(employee->keys(), (std::vector<std::string>{"4", "3", "2", "1"}));

  // Being its own parent does not keep the correlation alive.
  const std::weak_ptr<projects::TableCorrelation> watched = employee;
  employee.reset();
  // Drops the project's share after the fixture's own. If the entry in parents held a share as
  // well, the count could not reach zero and the weak pointer would stay valid.
  run_project->project->table_correlations.clear();
  EXPECT_TRUE(watched.expired());
}

TEST_F(SelfReferring, AChainDeeperThanTheBoundFailsClearly) {
  // Taken from the constant, so the chain stays five people longer than the bound if the bound
  // changes.
  const int depth = static_cast<int>(projects::TableCorrelation::kMaxParentDepth) + 5;
  // Person i reports to i + 1 and the last one to nobody, so asking for 1 pulls in the whole
  // chain.
  for (int i = 1; i <= depth; ++i) person(i, i < depth ? Value(std::to_string(i + 1)) : Value());
  try {
    (void)apply(*employee, {Value(1)});
    // Reached only when apply returns without throwing, which would mean the bound was not
    // applied.
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Correlation 'employee': parent correlations nest deeper than"),
              std::string::npos)
        << e.what();
  }
  // A chain within the bound works.
  auto shallow = add_correlation("shallow", "people", "t_people", {{"ext_id", "source_id"}});
  shallow->initialise_lookups(*execution);
  shallow->source_lookup->fields.reset();
  shallow->parents.push_back({shallow, std::make_shared<formula::Expression>("source_manager_id")});
  // From depth - 10 up to depth there are 11 people, the start and ten managers above, hence the
  // 11 keys.
  const int start = depth - 10;
  EXPECT_TRUE(apply(*shallow, {Value(start)}).at(std::to_string(start)).success);
  EXPECT_EQ(shallow->keys().size(), 11U);
}

// A department's target query takes its company from the company
// correlation through the shipped correlation_cache() function.
class CorrelationCacheFormula : public CorrelationTest {
 protected:
  // Hides the base version, so it calls that first to install the expressions before adding the
  // function files.
  static void SetUpTestSuite() {
    CorrelationTest::SetUpTestSuite();
    // Static, so the folder outlives this function and is still there while the suite's tests run.
    static TempDir custom;
    formula::configure_function_folders(std::filesystem::path(VX_SOURCE_DIR) / "resources" / "functions",
                                        custom.path());
    formula::install_formula_functions();
  }
  // Takes the functions out again, so suites that run later in the same process do not see them.
  static void TearDownTestSuite() { formula::remove_formula_functions(); }

  void SetUp() override {
    CorrelationTest::SetUp();
    src->put(companies, {{"id", 1}, {"name", "C1"}});
    src->put(companies, {{"id", 2}, {"name", "C2"}});
    tgt->put(t_companies, {{"id", 101}, {"ext_id", "1"}, {"name", "T1"}});
    tgt->put(t_companies, {{"id", 102}, {"ext_id", "2"}, {"name", "T2"}});
    // An integer company key and a text one: both meet the cache's "1"/"2".
    src->put(departments, {{"id", 10}, {"name", "D10"}, {"company_id", 1}});
    src->put(departments, {{"id", 11}, {"name", "D11"}, {"company_id", "2"}});
    // Two target departments carry ext_id 10; only the company tells them apart.
    tgt->put(t_departments, {{"id", 210}, {"ext_id", "10"}, {"company_ref", 101}});
    tgt->put(t_departments, {{"id", 212}, {"ext_id", "10"}, {"company_ref", 102}});
    tgt->put(t_departments, {{"id", 211}, {"ext_id", "11"}, {"company_ref", 102}});
    company = add_correlation("company", "companies", "t_companies", {{"ext_id", "source_id"}});
    // Both pairs must hold for a target row to match. For department 10 that means ext_id "10" and
    // company_ref 101, which picks 210 and leaves out 212.
    dept = add_correlation("dept", "departments", "t_departments",
                           {{"ext_id", "source_id"}, {"company_ref", "correlation_cache('company', source_company_id)"}});
    // Runs after both correlations have joined the project, because the query of dept refers to
    // company by name.
    for (const auto& c : run_project->project->table_correlations) c->initialise_lookups(*execution);
  }
  projects::TableCorrelationPtr company, dept;
};

TEST_F(CorrelationCacheFormula, ParentsFillFirstAndTheQueryReadsTheirCache) {
  // No test code adds this parent; it follows from the correlation_cache call in the query of
  // dept.
  ASSERT_EQ(dept->parents.size(), 1U);
  // Department 11 has company "2", whose cached target is 102, so the query matches row 211.
  auto r = apply(*dept, {Value(10), Value("11")});
  ASSERT_TRUE(r.at("10").success) << r.at("10").message.value_or("");
  ASSERT_TRUE(r.at("10").target_records && r.at("11").target_records);
  ASSERT_EQ(r.at("10").target_records->size(), 1U);
  EXPECT_EQ(r.at("10").target_records->front()->primary_key_value(), Value(210));
  ASSERT_EQ(r.at("11").target_records->size(), 1U);
  EXPECT_EQ(r.at("11").target_records->front()->primary_key_value(), Value(211));
  // The test did not apply company itself; translating the departments filled both entries.
  EXPECT_EQ(company->keys(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(CorrelationCacheFormula, TheRunIsAReadOnlyViewInFunctionFiles) {
  (void)apply(*company, {Value(1)});
  // The run is the first of the execution variables. Python code and formulas below receive it
  // under the name _execution.
  const Value run = execution->execution_variables().front()->value;
  // Declared before the Python objects, so it is still in place when they are released at the end
  // of the test.
  python::Gil gil;
  py::dict ns;
  ns["_execution"] = object_of(python::to_python(run));
  // The script leaves its results in ns for the checks below. Only company 1 has been translated,
  // so 1 and '1' reach one entry while 2 is absent, and assigning to cache has to raise
  // AttributeError.
  py::exec(R"(
project = _execution.project
by_name = project.get_correlation('company')
by_id = project.get_correlation('company-id')
missing = project.get_correlation('nobody')
targets = by_name.cache.get(1)
same = [t.primary_key_value for t in by_name.cache.get('1')] == [101] and 1 in by_name.cache and '1' in by_name.cache
absent = (by_name.cache.get(2), 2 in by_name.cache, len(by_name.cache), list(by_name.cache))
try:
    by_name.cache = {}
    refused = False
except AttributeError:
    refused = True
)",
           ns);
  EXPECT_EQ(py::cast<std::string>(py::str(ns["by_id"].attr("name"))), "company");
  EXPECT_TRUE(ns["missing"].is_none());
  // The trailing comma shows a tuple: the script gets the records in a form it cannot append to.
  EXPECT_EQ(py::cast<std::string>(py::repr(ns["targets"])), "(Record(table='t_companies', pk='101'),)");
  EXPECT_EQ(py::cast<std::string>(py::repr(ns["targets"][py::int_(0)].attr("data")["ext_id"])), "'1'");
  EXPECT_TRUE(py::cast<bool>(ns["same"]));
  // An id that is not cached gives None instead of raising, and iterating yields the keys as text.
  EXPECT_EQ(py::cast<std::string>(py::repr(ns["absent"])), "(None, False, 1, ['1'])");
  EXPECT_TRUE(py::cast<bool>(ns["refused"]));

  // The formula function itself: the first target's key, or None.
  ValueMap vars;
  vars.set(Value("_execution"), run);
  EXPECT_EQ(projects::make_expression("correlation_cache('company', '1')")->evaluate(nullptr, &vars), Value(101));
  // Company 2 has both a source and a target row, yet the answer is None: the function reads the
  // cache and does not translate on demand. That is why parents have to be filled before a query
  // uses it.
  EXPECT_TRUE(projects::make_expression("correlation_cache('company', 2)")->evaluate(nullptr, &vars).is_none());
}

}  // namespace
}  // namespace vx::test
