// The key-mapping match of a connection whose reads write their filter in a
// query language with a data format set (as a REST table's Extract endpoint
// does): each key value is written through its field's type, so the
// conditions must be rendered with the target table in hand, also where the
// loaded connections hold neither the connection nor its tables (a worker
// that loaded another set, or an older copy of the connection).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adaptors_fixture.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/lookup/lookup.hpp"

namespace {

using vx::RecordPtr;
using vx::Value;
using vx::ValueMap;
using vx::adaptors::OperationOptions;
using vx::adaptors::RecordList;

// Strings between single quotes, joined with "and" / "or", one equality
// per value of a merged list, two of them to a group: three keys make two
// reads.
std::shared_ptr<const vx::filter::QueryLanguage> quoting_language(bool with_lists = true) {
  auto formats = std::make_shared<vx::DataFormatSet>();
  formats->id = "quoted";
  formats->name = "Quoted";
  formats->string_format = vx::StringFormatOption::InSingleQuotes;
  auto language = std::make_shared<vx::filter::QueryLanguage>();
  language->id = "quoting";
  language->name = "Quoting";
  language->data_format_set = formats;
  language->connectives_map = {{"Is Equal To", "eq"}};
  language->atomic_query_format = vx::projects::ValueOrFormula::constant(Value("<field> <connective> <value>"));
  language->and_format = vx::projects::ValueOrFormula::constant(Value("(<A> and <B>)"));
  language->or_format = vx::projects::ValueOrFormula::constant(Value("<A> or <B>"));
  language->not_format = vx::projects::ValueOrFormula::constant(Value("not <A>"));
  if (with_lists) {
    vx::filter::ListQueryFormat lists;
    lists.format_type = vx::filter::FormatType::GroupedOrs;
    lists.grouped_or_max = 2;
    language->list_query_format = lists;
  }
  language->final_format = vx::projects::ValueOrFormula::constant(Value("<query>"));
  language->post_init();
  return language;
}

std::shared_ptr<const vx::filter::QueryLanguage>& installed_language() {
  static std::shared_ptr<const vx::filter::QueryLanguage> language;
  return language;
}
std::shared_ptr<const vx::filter::QueryLanguage> language_of(const vx::Table& table) {
  return table.name == "people" ? installed_language() : nullptr;
}

// The in-memory kind, its reads written in the language first, as the REST
// kind sends them.
class RenderingConnection final : public vx::test::InMemoryConnection {
 public:
  RenderingConnection() : InMemoryConnection("APIConnection") {}

  vx::adaptors::RecordChunks extract(const std::shared_ptr<vx::Table>& table,
                                     const vx::adaptors::ExtractOptions& options = {}) override {
    if (options.query) {
      for (const auto& instance : installed_language()->build_query_instances(*options.query, options.variables)) {
        std::lock_guard lock(mutex_);
        sent_.push_back(instance.query_string);
      }
    }
    return InMemoryConnection::extract(table, options);
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

class KeyMappingRendering : public vx::test::AdaptorsTest {
 protected:
  static void SetUpTestSuite() { vx::formula::install_formula_expressions(); }
  void SetUp() override {
    AdaptorsTest::SetUp();
    vx::adaptors::CONNECTIONS.clear();
    installed_language() = quoting_language();
    vx::lookup::install_extract_language_finder(&language_of);
    target = std::make_shared<RenderingConnection>();
    target->id = "rest-target";
    target->name = "Target";
    target->adaptor_id = adaptor->id;
    table = target->add_table("people", {"id", "email", "name"}, "id");
    target->put(table, {{"id", 1}, {"email", "a@x"}, {"name", "A"}});
    target->put(table, {{"id", 2}, {"email", "a@x"}, {"name", "B"}});
    target->put(table, {{"id", 3}, {"email", "c@x"}, {"name", "C"}});
    log = std::make_unique<vx::Logging>((dir.path() / "run.log").string(), vx::LogLevel::DEBUG);
    options.logger = log.get();
  }
  void TearDown() override {
    vx::lookup::install_extract_language_finder(nullptr);
    installed_language() = nullptr;
    vx::adaptors::CONNECTIONS.clear();
    AdaptorsTest::TearDown();
  }

  RecordPtr incoming(const char* email, const char* name) {
    vx::RecordInit init;
    init.table = table;
    ValueMap m;
    m.set(Value("id"), Value());
    m.set(Value("email"), Value(email));
    m.set(Value("name"), Value(name));
    init.data = vx::RecordData::from_map(m);
    return vx::Record::make(std::move(init));
  }

  static std::vector<Value> ids(const RecordList& records) {
    std::vector<Value> out;
    for (const auto& r : records) out.push_back(r->data().at("id"));
    return out;
  }

  std::shared_ptr<RenderingConnection> target;
  std::shared_ptr<vx::test::InMemoryTable> table;
  std::unique_ptr<vx::Logging> log;
  OperationOptions options;
};

// What the loaded connections hold while the match runs. The last: the
// connection itself, whose own map holds an older form of the table, one
// whose fields were not read yet.
enum class Registry { Empty, StaleCopyWithoutTables, TheConnectionItself, TheConnectionWithAnOlderTable };

struct Case {
  const char* what;
  Registry registry;
  std::vector<std::string> key;
  std::vector<std::string> sent;  // the query texts the reads are written as
  std::vector<Value> one, two, none;
  bool lists = true;  // whether the language writes lists
};

TEST_F(KeyMappingRendering, KeyConditionsAreWrittenWithTheTableInHand) {
  const std::vector<std::string> by_email = {"email eq 'a@x' or email eq 'c@x'", "email eq 'zz@x'"};
  const std::vector<std::string> one_by_one = {"email eq 'a@x'", "email eq 'c@x'", "email eq 'zz@x'"};
  const std::vector<std::string> by_both = {
      "(email eq 'a@x' and name eq 'A') or (email eq 'c@x' and name eq 'C') or (email eq 'zz@x' and name eq 'Z')"};
  const std::vector<Value> both_a{Value(1), Value(2)};
  const std::vector<Value> first{Value(1)};
  const std::vector<Value> third{Value(3)};
  const Case cases[] = {
      {"one field, nothing loaded", Registry::Empty, {"email"}, by_email, both_a, third, {}},
      {"one field, an older copy loaded", Registry::StaleCopyWithoutTables, {"email"}, by_email, both_a, third, {}},
      {"one field, the connection loaded", Registry::TheConnectionItself, {"email"}, by_email, both_a, third, {}},
      {"two fields, nothing loaded", Registry::Empty, {"email", "name"}, by_both, first, third, {}},
      {"two fields, an older copy loaded", Registry::StaleCopyWithoutTables, {"email", "name"}, by_both, first, third,
       {}},
      {"two fields, the connection loaded", Registry::TheConnectionItself, {"email", "name"}, by_both, first, third,
       {}},
      {"one field, an older table in the connection", Registry::TheConnectionWithAnOlderTable, {"email"}, by_email,
       both_a, third, {}},
      // A language that cannot write a list: each key is read on its own.
      {"one field, a language without lists, nothing loaded", Registry::Empty, {"email"}, one_by_one, both_a, third,
       {}, false},
      {"one field, a language without lists, the connection loaded", Registry::TheConnectionItself, {"email"},
       one_by_one, both_a, third, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    installed_language() = quoting_language(c.lists);
    vx::adaptors::CONNECTIONS.clear();
    switch (c.registry) {
      case Registry::Empty:
        break;
      case Registry::StaleCopyWithoutTables:
        vx::adaptors::CONNECTIONS.append(vx::test::InMemoryConnection::bare(target->id, adaptor->id, "Target"));
        break;
      case Registry::TheConnectionItself:
      case Registry::TheConnectionWithAnOlderTable:
        vx::adaptors::CONNECTIONS.append(target);
        break;
    }
    const auto own_tables = target->tables();
    if (c.registry == Registry::TheConnectionWithAnOlderTable) {
      auto older = std::make_shared<vx::test::InMemoryTable>("people");
      older->connection_id = target->id;
      target->set_tables(vx::adaptors::TableMap{{"people", older}});
    }
    const auto before = target->sent().size();
    auto one = incoming("a@x", "A");
    auto two = incoming("c@x", "C");
    auto none = incoming("zz@x", "Z");
    vx::adaptors::MatchMap matches;
    try {
      matches = target->get_key_mapping_matches(table, {one, two, none}, c.key, options);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    target->set_tables(own_tables);
    if (matches.size() != 3) {
      ADD_FAILURE() << "the match answered for " << matches.size() << " of the 3 records";
      continue;
    }
    EXPECT_EQ(ids(matches.at(one)), c.one);
    EXPECT_EQ(ids(matches.at(two)), c.two);
    EXPECT_EQ(ids(matches.at(none)), c.none);
    const auto sent = target->sent();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()), c.sent);
  }
}

}  // namespace
