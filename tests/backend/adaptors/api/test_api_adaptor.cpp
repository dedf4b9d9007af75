// The REST adaptor record: its file form written back as read, the kind
// registries of its endpoints, authentication schemes and retry
// strategies, the upgrades of older definitions, and its lookups.
#include "backend/adaptors/api/adaptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/authentication/list.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/endpoints/endpoint_kinds.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/errors.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/projects/project.hpp"
#include "rest_adaptor_fixture.hpp"

namespace vx::test {
namespace {

using adaptors::api::APIAdaptor;

// Covers the adaptor record as data: reading it, upgrading older forms, resolving links between
// its parts, finding parts and writing it back. The helpers assemble JSON text, with minimal
// wrapping extra members around a name, and from_value or the fixture's load turns it into an
// adaptor. Reading first brings old definitions to schema version 3, then picks a class for each
// endpoint and authentication scheme by its tag, and links parts by id or name. The fixture files
// pin the written form down to the byte.
std::string minimal(const std::string& name, const std::string& members = "") {
  return R"({"name": ")" + name + R"(")" + (members.empty() ? "" : ", " + members) + "}";
}

std::string endpoint(const std::string& kind, const std::string& id, const std::string& extra = "") {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id +
         R"(", "method": "GET", "url": "x", "endpoint_info": {"params": [], "data": [], "headers": [], )"
         R"("custom_data": null}, "inherit_headers": true)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

TEST_F(RestAdaptorTest, FullAdaptorIsWrittenBackByteForByte) {
  const std::string text = fixture("full_adaptor.json");
  auto adaptor = load(text);
  EXPECT_EQ(file_form(*adaptor), text);
  // Read back from its own form, it is the same again.
  adaptors::ADAPTORS.clear();
  // The local pointer still holds the first adaptor after the list is cleared, so it can be
  // written and loaded a second time.
  EXPECT_EQ(file_form(*load(file_form(*adaptor))), text);
}

TEST_F(RestAdaptorTest, OlderFilesAreWrittenInTheCurrentForm) {
  for (const std::string name : {"schema_1", "schema_2", "schema_1_table", "plain_text_formula"}) {
    SCOPED_TRACE(name);
    // Each definition is loaded into an empty list, so adaptors from earlier rounds cannot be
    // found in its place.
    adaptors::ADAPTORS.clear();
    auto adaptor = load(fixture(name + "_input.json"));
    EXPECT_EQ(file_form(*adaptor), fixture(name + "_expected.json"));
  }
}

TEST_F(RestAdaptorTest, KindsAreReadByTheirTagAndOthersRefusedAtTheirPlace) {
  struct Case {
    std::string members;
    std::string location;  // empty: reads
  };
  // Endpoints are tagged by name and authentication schemes by type_name, and the tag must match
  // exactly: "update" and "Extract " are refused. A bad tag is reported at the element, such as
  // "endpoints.1", because no class can be chosen for it; with a valid tag the location goes on to
  // the missing member, as in "endpoints.0.action_set".
  const std::vector<Case> cases = {
      {R"("endpoints": [)" +
           endpoint("Update", "u",
                    R"("record_format_method": {"type": "Field-Value Dictionary"}, "remove_null_fields": false, )"
                    R"("send_record_in_data": true)") +
           "]",
       ""},
      {R"("endpoints": [)" +
           endpoint("Metadata Tables", "t", R"("action_set": {"adaptor_id": "a"}, "table_name_path": "name")") + "]",
       ""},
      {R"("endpoints": [)" + endpoint("Test", "ok") + ", " + endpoint("update", "u") + "]", "endpoints.1"},
      {R"("endpoints": [)" + endpoint("Extract ", "x") + "]", "endpoints.0"},
      {R"("endpoints": [{"id": "no-name", "identifier": "n"}])", "endpoints.0"},
      {R"("endpoints": [)" + endpoint("Metadata Tables", "t") + "]", "endpoints.0.action_set"},
      {R"("auth_schemes": [{"type_name": "Bearer Token", "id": "b"}, {"type_name": "Token", "id": "t"}])", ""},
      {R"("auth_schemes": [{"type_name": "Bearer", "id": "b"}])", "auth_schemes.0"},
      {R"("auth_schemes": [{"type_name": "Token Auth", "id": "t"}])", "auth_schemes.0"},
      {R"("retry_strategies": [{"id": "r", "name": "R", "total": 3, "status_forcelist": [], "backoff_max": 0, )"
       R"("backoff_factor": 0}])", ""},
      {R"("retry_strategies": [{"id": 7}])", "retry_strategies.0.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    if (c.location.empty()) {
      EXPECT_NO_THROW((void)APIAdaptor::from_value(json::parse(minimal("Kinds", c.members))));
      continue;
    }
    try {
      (void)APIAdaptor::from_value(json::parse(minimal("Kinds", c.members)));
      ADD_FAILURE() << "read";
    } catch (const model::ModelValidationError& e) {
      // front() on an empty list is undefined, so this has to end the test first.
      ASSERT_FALSE(e.issues().empty());
      EXPECT_EQ(e.issues().front().loc_text(), c.location);
    }
  }
}

TEST_F(RestAdaptorTest, InstalledKindReadsInPlaceOfTheStandIn) {
  // Sets its flag and leaves the reading to the base class, so the endpoint is filled as usual and
  // the flag proves which class was made.
  struct Marked : adaptors::api::AdaptorEndpoint {
    bool read_json(const Value& v, model::ReadContext& ctx) override {
      marked = true;
      return adaptors::api::AdaptorEndpoint::read_json(v, ctx);
    }
    bool marked = false;
  };
  auto& kinds = adaptors::api::endpoint_kinds();
  // register_kind hands back the factory it replaces. The registry is shared, so the old factory
  // is put back before the assertions, which could end the test early and leave Marked installed
  // for others.
  auto previous = kinds.register_kind("Basic", [] { return std::make_shared<Marked>(); });
  auto adaptor = APIAdaptor::from_value(
      json::parse(minimal("Installed", R"("endpoints": [)" + endpoint("Basic", "b") + ", " + endpoint("Test", "t") + "]")));
  kinds.register_kind("Basic", previous);
  ASSERT_EQ(adaptor->endpoints.size(), 2U);
  auto* marked = dynamic_cast<Marked*>(adaptor->endpoints[0].get());
  ASSERT_NE(marked, nullptr);
  EXPECT_TRUE(marked->marked);
  // Replacing one kind leaves the others alone.
  EXPECT_EQ(dynamic_cast<Marked*>(adaptor->endpoints[1].get()), nullptr);
  EXPECT_THROW(kinds.register_kind("Nope", nullptr), ValueError);
}

TEST_F(RestAdaptorTest, EndpointKindsFollowTheirBases) {
  struct Case {
    std::string kind;
    std::string class_name;
    bool is_a;
  };
  // The relation runs from a kind to its bases and not the other way: "Update" counts as an
  // InsertEndpoint, while "Extract" is no TablesEndpoint. A similar name proves nothing, as
  // "Source Count" and "Insert Attachment" show.
  const std::vector<Case> cases = {
      {"Metadata Tables", "ExtractEndpoint", true}, {"Extract Attachment Metadata", "ExtractEndpoint", true},
      {"Update", "InsertEndpoint", true},           {"Update Multiple", "AbstractInsertEndpoint", true},
      {"Insert", "InsertEndpoint", true},           {"Source Count", "ExtractEndpoint", false},
      {"Test", "Endpoint", true},                   {"Insert Attachment", "AbstractInsertEndpoint", false},
      {"Extract", "TablesEndpoint", false},         {"Metadata Relationships", "RelationshipSearchEndpoint", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adaptors::api::endpoint_kind_is_a(c.kind, c.class_name), c.is_a) << c.kind << " / " << c.class_name;
  }
}

// The checks compare addresses, not contents. A link that led to an equal copy would pass a
// comparison of contents but miss later changes to the adaptor's own element.
TEST_F(RestAdaptorTest, LinksResolveToTheAdaptorsOwnElements) {
  auto adaptor = load(fixture("full_adaptor.json"));
  const auto list = adaptor->find_endpoint("list");
  ASSERT_TRUE(list);
  EXPECT_EQ(adaptors::api::pagination_of(*list), adaptor->pagination_schemes[0].get());
  EXPECT_EQ(adaptor->find_endpoint("Ping")->retry_strategy, adaptor->retry_strategies[0].get());
  // The cast to a reference throws if "create" is not an insert endpoint, so a wrong class fails
  // the test here.
  EXPECT_EQ(dynamic_cast<const adaptors::api::AbstractInsertEndpoint&>(*adaptor->find_endpoint("create")).field_format_scheme,
            adaptor->find_field_scheme("upper").get());
  EXPECT_EQ(adaptor->query_languages[0]->data_format_set.get(), adaptor->data_schemes[0].get());
  const auto* oauth = dynamic_cast<const adaptors::api::OAuth2Scheme*>(adaptor->find_auth_scheme("oauth").get());
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->access_token_endpoint(), adaptor->find_endpoint("token").get());
  EXPECT_EQ(adaptor->find_table("tickets")->adaptor_id, adaptor->id);
  EXPECT_EQ(adaptor->variable_names(), std::vector<std::string>{"region"});
  ASSERT_NE(adaptor->find_procedure("Update ticket"), nullptr);
  // The same procedure is found by its id and by its name.
  EXPECT_EQ(adaptor->find_procedure("update-ticket"), adaptor->find_procedure("Update ticket"));
}

std::string data_set(const std::string& id, const std::string& name) {
  DataFormatSet set;
  set.id = id;
  set.name = name;
  return json::dump(set.to_json());
}

// data_set_id is stored as given and may name a set that does not exist; the lookup test uses this
// to get a language whose link cannot be resolved.
std::string query_language(const std::string& id, const std::string& name, const std::string& data_set_id) {
  filter::QueryLanguage ql;
  ql.id = id;
  ql.name = name;
  ql.data_format_set_id = data_set_id;
  ql.and_format = projects::ValueOrFormula::constant(Value("<A> AND <B>"));
  ql.or_format = projects::ValueOrFormula::constant(Value("<A> OR <B>"));
  return json::dump(model::to_value(ql));
}

const std::string kBasic = R"({"type_name": "Basic", "id": "b1"})";
const std::string kBearer = R"({"type_name": "Bearer Token", "id": "b2"})";
const std::string kAccept =
    R"([{"value": "Accept", "assignment": null, "schema_version": 1}, {"value": "application/json", "assignment": null, "schema_version": 1}])";

TEST_F(RestAdaptorTest, OlderDefinitionsAreUpgraded) {
  struct Case {
    std::string name;
    std::string members;
    std::vector<std::string> auth_ids;
    std::string headers;  // the written default_headers
  };
  // Below version 2, or without a version, the single auth_scheme replaces the list: null gives an
  // empty list even if auth_schemes holds "b2". From version 2 on the list stands and auth_scheme
  // is ignored. Headers given as an object or as text pairs become pairs of constant values, so
  // both version 2 rows end as the same one pair.
  const std::vector<Case> cases = {
      {"no version, one scheme", R"("auth_scheme": )" + kBasic, {"b1"}, "[]"},
      {"version 1, no scheme", R"("schema_version": 1, "auth_scheme": null, "auth_schemes": [)" + kBearer + "]", {},
       "[]"},
      {"version 2 keeps its list", R"("schema_version": 2, "auth_scheme": )" + kBasic + R"(, "auth_schemes": [)" +
                                       kBearer + "]",
       {"b2"}, "[]"},
      {"version 2, headers as an object", R"("schema_version": 2, "default_headers": {"Accept": "application/json"})",
       {}, "[" + kAccept + "]"},
      {"version 2, headers as text pairs", R"("schema_version": 2, "default_headers": [["Accept", "application/json"]])",
       {}, "[" + kAccept + "]"},
      {"version 3 as given", R"("schema_version": 3, "default_headers": [)" + kAccept + "]", {}, "[" + kAccept + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adaptor = APIAdaptor::from_value(json::parse(minimal("Old", c.members)));
    EXPECT_EQ(adaptor->schema_version, 3);
    std::vector<std::string> ids;
    for (const auto& scheme : adaptor->auth_schemes) ids.push_back(scheme->id);
    EXPECT_EQ(ids, c.auth_ids);
    const Value written = adaptor->to_json();
    // The expected text is parsed and dumped again, so that spacing plays no part in the
    // comparison.
    EXPECT_EQ(json::dump(*written.as_map().find("default_headers")), json::dump(json::parse(c.headers)));
    EXPECT_EQ(written.as_map().find("auth_scheme"), nullptr);
  }
  // What cannot be upgraded fails the whole definition.
  EXPECT_THROW((void)APIAdaptor::from_value(json::parse(minimal("Old", R"("schema_version": "3")"))), TypeError);
  EXPECT_THROW((void)APIAdaptor::from_value(json::parse(minimal("Old", R"("schema_version": null)"))), TypeError);
  EXPECT_THROW((void)APIAdaptor::from_value(json::parse(minimal("Old", R"("schema_version": 2, "default_headers": [["a"]])"))),
               ValueError);
  EXPECT_THROW((void)APIAdaptor::from_value(json::parse(R"({"name": "Db", "type_name": "Database Adaptor"})")),
               model::ModelValidationError);
  EXPECT_THROW((void)APIAdaptor::from_value(json::parse(R"({"description": "no name"})")), model::ModelValidationError);
}

TEST_F(RestAdaptorTest, TheAdaptorsProjectHoldsOnlyItsPlaceholder) {
  struct Case {
    std::string members;
    std::string connection_id;
  };
  // A stored project with a connection of its own. Its "Mine" entry must be gone afterwards,
  // replaced by the placeholder, and its names must be those of the adaptor.
  const std::string own_project =
      R"("project": {"path": "", "connection_dict": {"Mine": {"id": "m", "connection_id": "c1", "adaptor_id": "x", )"
      R"("adaptor_name": "X", "schema_version": 1}}})";
  const std::vector<Case> cases = {
      {"", "placeholder_id"},
      {R"("sample_connection_id": "abc")", "abc"},
      {R"("sample_connection_id": "")", "placeholder_id"},
      {own_project, "placeholder_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto adaptor = APIAdaptor::from_value(json::parse(minimal("Owner", R"("id": "owner-id")" +
                                                                           (c.members.empty() ? "" : ", " + c.members))));
    ASSERT_TRUE(adaptor->project);
    EXPECT_EQ(adaptor->project->path, "");
    // The flag is checked for the rows without a project of their own; the row that brings one is
    // exempt.
    EXPECT_TRUE(c.members == own_project || adaptor->project->is_adaptor_project);
    ASSERT_EQ(adaptor->project->connection_dict.size(), 1U);
    const auto& [label, slot] = adaptor->project->connection_dict.front();
    EXPECT_EQ(label, "Placeholder");
    EXPECT_EQ(slot.id, "placeholder_id");
    // Just connection_id follows sample_connection_id; the slot's own id stays "placeholder_id" in
    // all rows.
    EXPECT_EQ(slot.connection_id, c.connection_id);
    EXPECT_EQ(slot.adaptor_id, "owner-id");
    EXPECT_EQ(adaptor->project->adaptor_name, "Owner");
    EXPECT_EQ(adaptor->project->adaptor_id, "owner-id");
  }
}

TEST_F(RestAdaptorTest, LookupsTakeTheFirstMatchInOrder) {
  const std::string members =
      R"("pagination_schemes": [{"id": "x", "name": "p"}, {"id": "y", "name": "x"}], )"
      R"("data_schemes": [)" + data_set("d1", "Dates") + "], " +
      R"("field_schemes": [{"id": "f1", "name": "Upper"}], "auth_schemes": [{"type_name": "None", "id": "n1", "name": "Open"}], )"
      R"("query_languages": [)" + query_language("q1", "Filter", "missing") + "], " +
      R"("endpoints": [)" + endpoint("Test", "e1") + ", " + endpoint("Basic", "e2") +
      R"(], "tables": {"key": {"type": "APITable", "name": "orders", "id": "t1"}})";
  auto adaptor = APIAdaptor::from_value(json::parse(minimal("Finder", members)));
  // Two endpoints with one identifier: the first; a match on a second key
  // of an earlier element wins over the first key of a later one.
  adaptor->endpoints[1]->identifier = "e1";
  EXPECT_EQ(adaptor->find_endpoint("e1"), adaptor->endpoints[0]);
  // "x" is the id of the first scheme and the name of the second, so both match and the order
  // decides.
  EXPECT_EQ(adaptor->find_pagination_scheme("x"), adaptor->pagination_schemes[0]);
  EXPECT_EQ(adaptor->find_pagination_scheme("y"), adaptor->pagination_schemes[1]);
  struct Miss {
    const char* what;
    bool found;
  };
  // Not every part can be found by every key: authentication, data and field schemes are not found
  // by name, and a table is not found by its key in the map, only by its name or id as shown
  // below.
  const std::vector<Miss> misses = {
      {"auth by name", adaptor->find_auth_scheme("Open") != nullptr},
      {"data set by name", adaptor->find_data_scheme("Dates") != nullptr},
      {"field scheme by name", adaptor->find_field_scheme("Upper") != nullptr},
      {"table by its key", adaptor->find_table("key") != nullptr},
      {"unknown procedure", adaptor->find_procedure("nope") != nullptr},
      {"retry strategy", adaptor->find_retry_strategy("") != nullptr},
  };
  for (const auto& m : misses) EXPECT_FALSE(m.found) << m.what;
  EXPECT_EQ(adaptor->find_table("orders"), adaptor->find_table("t1"));
  // Needed beside the line above, where two null results would also be equal.
  EXPECT_NE(adaptor->find_table("orders"), nullptr);
  EXPECT_EQ(adaptor->find_query_language("Filter"), adaptor->query_languages[0]);
  // The data set id "missing" leaves the link null instead of failing the read.
  EXPECT_EQ(adaptor->query_languages[0]->data_format_set, nullptr);
  EXPECT_EQ(adaptor->find_auth_scheme("n1"), adaptor->auth_schemes[0]);
}

TEST_F(RestAdaptorTest, PlaceNamesAndConnectionInputs) {
  auto acme = APIAdaptor::from_value(json::parse(minimal("Acme")));
  EXPECT_EQ(acme->directory(), root() / "Acme");
  EXPECT_EQ(acme->filepath(), root() / "Acme" / "Acme.json");
  EXPECT_EQ(acme->filename(), "Acme.xml");
  // Making the adaptor and asking for its place is enough for the folder to exist; nothing has
  // been saved yet.
  EXPECT_TRUE(std::filesystem::is_directory(root() / "Acme"));
  EXPECT_EQ(acme->connection_inputs(), (std::vector<std::string>{"name", "api_root"}));
  // Read back from its JSON form: the computed members are ignored.
  auto again = APIAdaptor::from_value(acme->to_json());
  EXPECT_EQ(again->schema_version, 3);
  EXPECT_EQ(again->name, "Acme");

  const std::string variables =
      R"("variables": [{"id": "v1", "name": "beta", "data_type": {"name": "string"}}, )"
      R"({"id": "v2", "name": "Alpha", "data_type": {"name": "string"}}, )"
      R"({"id": "v3", "name": "gamma", "data_type": {"name": "string"}}, )"
      R"({"id": "v1", "name": "again", "data_type": {"name": "string"}}])";
  auto named = APIAdaptor::from_value(json::parse(minimal("Vars", variables)));
  // Sorted by name, not in the order given. The last variable repeats the id "v1" and is left out,
  // so "again" does not appear.
  EXPECT_EQ(named->variable_names(), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(named->connection_inputs(), (std::vector<std::string>{"name", "api_root", "Alpha", "beta", "gamma"}));

  for (const char* refused : {"", ".", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(refused);
    // Dumping the name and cutting off its outer quotes keeps its escapes. Put in raw, the
    // backslash and b of a\b would be read as the JSON escape for a backspace, and the test would
    // check another name.
    EXPECT_THROW((void)APIAdaptor::from_value(json::parse(minimal(json::dump(Value(refused)).substr(1, json::dump(Value(refused)).size() - 2)))),
                 ValueError);
  }
  // The two folders are "Acme" and "Vars": reading "Acme" a second time added none, and neither
  // did the refused names.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), {}), 2);
}

}  // namespace
}  // namespace vx::test
