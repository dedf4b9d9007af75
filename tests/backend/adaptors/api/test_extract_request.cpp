// What one Extract or Source Count request decides before it is sent: the
// page size in the request parts, the filter variable, the parameter
// defaults, and the refusals that stop it before anything goes out; and the
// key comparison the request parts are changed by.
#include "backend/adaptors/api/endpoints/extract_request.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/pytext.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"

namespace vx::adaptors::api {
namespace {

using projects::ValueOrFormula;
using Variables = std::vector<projects::VariablePtr>;

// "name=repr, ..." of a variable list.
std::string names(const Variables& vars) {
  std::string out;
  for (const auto& v : vars) out += (out.empty() ? "" : ", ") + v->name + "=" + py_repr(v->value);
  return out;
}

std::string params(const EndpointInfo& info) {
  std::string out;
  for (const auto& [k, v] : info.params) out += (out.empty() ? "" : "; ") + py_str(k.value) + "=" + py_repr(v.value);
  return out;
}

projects::VariablePtr declared(const std::string& name, Value fallback) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type("string");
  init.default_value = std::move(fallback);
  return projects::Variable::make(std::move(init));
}

TEST(ExtractRequest, PreparesThePageSizeTheFilterTextAndTheParameterDefaults) {
  const auto scheme = model::from_json<Pagination>(
      R"({"name": "p", "per_page_value": 100, "per_page_parameter": "limit", "offset_parameter": "start"})");
  const auto custom = model::from_json<Pagination>(R"({"name": "c", "type": "Custom", "per_page_parameter": "limit"})");
  struct Case {
    const char* name;
    const Pagination* scheme;
    ExtractRequestOptions options;
    Variables caller;
    RequestFlavour flavour;
    const char* variables;
    const char* params;
    bool creates_filter;
  };
  const Variables caller{make_variable("table_name", "string", Value("t"))};
  const Variables own_filter{make_variable("extract_query", "string", Value("mine"))};
  const std::vector<Case> cases{
      {"no scheme: the limit changes nothing", nullptr, {.limit = 50}, caller, RequestFlavour::extract,
       "table_name='t', extract_query='', page='1'", "", true},
      {"a scheme's own page size", &scheme, {}, caller, RequestFlavour::extract,
       "table_name='t', pagination_page_size=100, extract_query='', page='1'", "limit='100'", true},
      {"a limit of 0 is written", &scheme, {.limit = 0}, caller, RequestFlavour::extract,
       "table_name='t', pagination_page_size=0, extract_query='', page='1'", "limit='0'", true},
      {"a filter text replaces the caller's", nullptr, {.query_string = Value("a=1")}, own_filter,
       RequestFlavour::extract, "extract_query='mine', extract_query='a=1', table_name='never', page='1'", "", true},
      {"the caller's filter text stands", nullptr, {}, own_filter, RequestFlavour::extract,
       "extract_query='mine', table_name='never', page='1'", "", false},
      {"a query without a language is ignored", nullptr,
       {.query = filter::ListQuery::create(std::nullopt, "t", "id", std::nullopt)}, caller, RequestFlavour::extract,
       "table_name='t', extract_query='', page='1'", "", true},
      {"a count asks for pages of one record", &scheme, {.limit = 50}, caller, RequestFlavour::source_count,
       "table_name='t', pagination_page_size=1, count_query='', page='1'", "limit='1'", true},
      {"a custom scheme adds the variable only", &custom, {}, caller, RequestFlavour::source_count,
       "table_name='t', pagination_page_size=1, count_query='', page='1'", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractEndpoint extract;
    SourceCountEndpoint count;
    Endpoint& endpoint = c.flavour == RequestFlavour::extract ? static_cast<Endpoint&>(extract) : count;
    extract.pagination = c.scheme;
    count.pagination = c.scheme;
    // Declared parameters fill only free names; a none default still adds.
    endpoint.parameters = {{declared("table_name", Value("never")), "d"}, {declared("page", Value("1")), "d"}};
    const Variables before = c.caller;
    const auto prepared = prepare_extract_request(endpoint, nullptr, c.caller, c.options, nullptr, c.flavour);
    EXPECT_EQ(names(prepared.variables), c.variables);
    EXPECT_EQ(params(prepared.endpoint_info), c.params);
    EXPECT_EQ(prepared.query_variable != nullptr, c.creates_filter);
    EXPECT_EQ(names(c.caller), names(before));
    EXPECT_TRUE(endpoint.endpoint_info.params.empty());
  }
}

TEST(ExtractRequest, AFilterThatCannotBeRenderedStopsTheRequestBeforeItIsSent) {
  ExtractEndpoint extract;
  SourceCountEndpoint count;
  const filter::QueryLanguage language;
  extract.query_language = &language;
  count.query_language = &language;
  const ExtractRequestOptions options{.query = filter::ListQuery::create(std::nullopt, "t", "id", std::nullopt)};
  struct Case {
    const Endpoint* endpoint;
    RequestFlavour flavour;
    const char* message;
  };
  for (const auto& c : {Case{&extract, RequestFlavour::extract,
                             "Missing variable 'table_name' in extract endpoint - required to build the query."},
                        Case{&count, RequestFlavour::source_count,
                             "Missing variable 'table_name' in source count endpoint - required to build the query."}}) {
    try {
      (void)prepare_extract_request(*c.endpoint, nullptr, {}, options, nullptr, c.flavour);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(EndpointParameterMatching, KeysCompareByTheirConstantsAndFormulasNeverMatch) {
  struct Case {
    EndpointInfoPart a;
    EndpointInfoPart b;
    bool case_sensitive;
    bool match;
  };
  const std::vector<Case> cases{
      {Value("limit"), Value("limit"), true, true},
      {Value("Limit"), Value("limit"), true, false},
      {Value("Limit"), Value("limit"), false, true},
      {ValueOrFormula::constant(Value("limit")), Value("limit"), true, true},
      {Value("limit"), ValueOrFormula::constant(Value("limit")), true, true},
      {ValueOrFormula::formula("limit"), Value("limit"), true, false},
      {Value("limit"), ValueOrFormula::formula(""), true, false},
      {Value("1"), Value(1), true, false},
      {Value(1), Value(1), false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(EndpointInfo::key_match(cases[i].a, cases[i].b, cases[i].case_sensitive), cases[i].match) << i;
  }
  // After a replacement the entry's key is the one given last.
  EndpointInfo info;
  info.add_param(Value("limit"), Value(50));
  info.add_param(ValueOrFormula::constant(Value("limit")), Value(100));
  ASSERT_EQ(info.params.size(), 1u);
  EXPECT_EQ(info.params[0].second.value, Value(100));
}

}  // namespace
}  // namespace vx::adaptors::api
