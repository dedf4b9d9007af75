// Endpoints linked into a real adaptor: every reference resolved from the
// adaptor's own elements, names kept as ids where the stored form says so,
// unknown ids left unlinked, and a second linking changing nothing; and the
// golden files of every kind and of the older forms.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoints/registry.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/filter/language/query_language.hpp"
#include "rest_adaptor_fixture.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;

std::string endpoint(const std::string& kind, const std::string& id, const std::string& extra = "") {
  return R"({"name": ")" + kind + R"(", "id": ")" + id + R"(", "identifier": ")" + id +
         R"(-name", "method": "GET", "url": "x", "endpoint_info": {}, "inherit_headers": true)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

const char* kVof = R"({"value": "meta.total", "assignment": null, "schema_version": 1})";
const char* kFormulaOnly = R"({"value": null, "assignment": "json['n']", "schema_version": 1})";

// The data format set and query language of the full adaptor fixture
// ("plain"; "ql", named "Filter"), beside schemes of the test's own.
std::string linked_adaptor(const std::string& full_adaptor) {
  const Value full = json::parse(full_adaptor);
  const std::string record = R"("record_format_method": {"type": "Field-Value Dictionary"}, "remove_null_fields": true, )"
                             R"("send_record_in_data": true)";
  return R"({"name": "Linked", )"
         R"("retry_strategies": [{"id": "r1", "name": "Patient", "total": 1, "status_forcelist": [], )"
         R"("backoff_max": 0, "backoff_factor": 0}], )"
         R"("pagination_schemes": [{"id": "p1", "name": "Page Numbers", "total_entries_header": "X-Total"}, )"
         R"({"id": "p2", "name": "No total"}], )"
         R"("data_schemes": )" + json::dump(*full.as_map().find("data_schemes")) + ", " +
         R"("field_schemes": [{"id": "ffs1", "name": "Upper", "rows": []}], )"
         R"("query_languages": )" + json::dump(*full.as_map().find("query_languages")) + ", " +
         R"("endpoints": [)" +
         endpoint("Extract", "list",
                  R"("retry_strategy_id": "r1", "pagination_id": "Page Numbers", "query_language_id": "Filter", )"
                  R"("attachment_metadata_endpoint_id": "files-name")") +
         ", " +
         endpoint("Extract", "list2",
                  R"("retry_strategy_id": "nope", "pagination_id": "nope", "query_language_id": "", )"
                  R"("attachment_metadata_endpoint_id": "count")") +
         ", " + endpoint("Source Count", "count", R"("pagination_id": "p1")") + ", " +
         endpoint("Source Count", "count2", R"("pagination_id": "No total")") + ", " +
         endpoint("Source Count", "count3", std::string(R"("count_path": )") + kFormulaOnly) + ", " +
         endpoint("Source Count", "count4", std::string(R"("count_path": )") + kVof) + ", " +
         endpoint("Extract Attachment Metadata", "files", R"("attachment_metadata_endpoint_id": "files")") + ", " +
         endpoint("Insert", "create", record + R"(, "data_format_set_id": "plain", "field_format_scheme_id": "ffs1")") +
         ", " + endpoint("Update", "change", record + R"(, "data_format_set_id": "gone", "field_format_scheme_id": "")") +
         "]}";
}

template <class K>
const K& as(const std::shared_ptr<AdaptorEndpoint>& e) {
  return dynamic_cast<const K&>(*e);
}

class EndpointReferences : public RestAdaptorTest {};

TEST_F(EndpointReferences, EveryReferenceResolvesFromTheAdaptorsOwnElements) {
  auto adaptor = load(linked_adaptor(fixture("full_adaptor.json")));
  const auto& list = as<ExtractEndpoint>(adaptor->find_endpoint("list"));
  EXPECT_EQ(list.retry_strategy, adaptor->retry_strategies[0].get());
  EXPECT_EQ(list.pagination, adaptor->pagination_schemes[0].get());
  EXPECT_EQ(list.pagination_id, "p1");  // named by its name, kept by its id
  EXPECT_EQ(list.query_language, adaptor->query_languages[0].get());
  EXPECT_EQ(list.query_language_id, "Filter");  // a language's name is kept
  EXPECT_EQ(list.attachment_metadata_endpoint, adaptor->find_endpoint("files").get());

  // Ids that name nothing, or an endpoint of another kind, link nothing.
  const auto& list2 = as<ExtractEndpoint>(adaptor->find_endpoint("list2"));
  EXPECT_EQ(list2.retry_strategy, nullptr);
  EXPECT_EQ(list2.pagination, nullptr);
  EXPECT_EQ(list2.pagination_id, "nope");
  EXPECT_EQ(list2.query_language, nullptr);
  EXPECT_EQ(list2.attachment_metadata_endpoint, nullptr);
  // An Attachment Metadata endpoint may name itself.
  const auto& files = as<AttachmentMetadataEndpoint>(adaptor->find_endpoint("files"));
  EXPECT_EQ(files.attachment_metadata_endpoint, &files);

  const auto& create = as<InsertEndpoint>(adaptor->find_endpoint("create"));
  EXPECT_EQ(create.data_format_set, adaptor->data_schemes[0].get());
  EXPECT_EQ(create.field_format_scheme, adaptor->field_schemes[0].get());
  const auto& change = as<UpdateEndpoint>(adaptor->find_endpoint("change"));
  EXPECT_EQ(change.data_format_set, nullptr);
  EXPECT_EQ(change.field_format_scheme, nullptr);

  // Counting: through the linked scheme's total, or a constant count path.
  EXPECT_TRUE(as<SourceCountEndpoint>(adaptor->find_endpoint("count")).supports_source_count());
  EXPECT_FALSE(as<SourceCountEndpoint>(adaptor->find_endpoint("count2")).supports_source_count());
  EXPECT_FALSE(as<SourceCountEndpoint>(adaptor->find_endpoint("count3")).supports_source_count());
  EXPECT_TRUE(as<SourceCountEndpoint>(adaptor->find_endpoint("count4")).supports_source_count());
  // Read on its own, an endpoint has no scheme linked yet.
  const auto unlinked = endpoint_from_json(json::parse(endpoint("Source Count", "c", R"("pagination_id": "p1")")));
  EXPECT_FALSE(dynamic_cast<const SourceCountEndpoint&>(*unlinked).supports_source_count());

  // A second linking changes nothing; the adaptor is written with the id.
  const std::string before = json::dump(adaptor->to_json());
  for (const auto& e : adaptor->endpoints) e->load_adaptor_references(*adaptor);
  EXPECT_EQ(list.pagination, adaptor->pagination_schemes[0].get());
  EXPECT_EQ(list.attachment_metadata_endpoint, &files);
  EXPECT_EQ(json::dump(adaptor->to_json()), before);
  EXPECT_NE(before.find(R"("pagination_id": "p1", "query_language_id": "Filter")"), std::string::npos);
}

TEST_F(EndpointReferences, OneInvalidEndpointRefusesTheAdaptorAtItsDottedPath) {
  const std::string text = R"({"name": "Broken", "endpoints": [)" + endpoint("Test", "t") + ", " +
                           endpoint("Basic", "b") + ", " + endpoint("Extract", "e") + ", " +
                           endpoint("Token Auth", "a", R"("token_path": "t", "expires_in_units": "Seconds")") + "]}";
  try {
    (void)adaptors::api::APIAdaptor::from_value(json::parse(text));
    FAIL() << "read";
  } catch (const model::ModelValidationError& e) {
    ASSERT_EQ(e.issues().size(), 1u);
    EXPECT_EQ(e.issues()[0].loc_text(), "endpoints.3.expires_in_units");
  }
}

TEST_F(EndpointReferences, AnUnsetSchemeIdLeavesTheLinkAndAFormulaCountPathCountsThroughTheScheme) {
  auto adaptor = load(linked_adaptor(fixture("full_adaptor.json")));
  // list2 names no language: linking again leaves a scheme set by hand.
  auto& list2 = const_cast<ExtractEndpoint&>(as<ExtractEndpoint>(adaptor->find_endpoint("list2")));
  list2.pagination_id = std::nullopt;
  list2.pagination = adaptor->pagination_schemes[0].get();
  list2.load_adaptor_references(*adaptor);
  EXPECT_EQ(list2.pagination, adaptor->pagination_schemes[0].get());
  EXPECT_EQ(list2.pagination_id, std::nullopt);

  // A count path given only as a formula counts through a scheme's total.
  auto& formula_only = const_cast<SourceCountEndpoint&>(as<SourceCountEndpoint>(adaptor->find_endpoint("count3")));
  EXPECT_FALSE(formula_only.supports_source_count());
  formula_only.pagination = adaptor->pagination_schemes[0].get();
  EXPECT_TRUE(formula_only.supports_source_count());
}

// Each endpoint of `file` read as its kind and written back.
std::string rewritten(const std::string& file) {
  const Value stored = json::parse(read_text(std::filesystem::path(VX_FIXTURES_DIR) / "adaptors" / "endpoints" / file));
  std::vector<Value> written;
  for (const auto& e : stored.as_list().items) written.push_back(endpoint_from_json(e)->to_json());
  json::WriteOptions options;
  options.indent = 4;
  return json::dump(Value::list(std::move(written)), options);
}

TEST_F(EndpointReferences, EveryKindIsWrittenBackByteForByteAndOlderFormsAsTheCurrentOnes) {
  const auto golden = [](const std::string& file) {
    return read_text(std::filesystem::path(VX_FIXTURES_DIR) / "adaptors" / "endpoints" / file);
  };
  EXPECT_EQ(rewritten("every_kind.json"), golden("every_kind.json"));
  EXPECT_EQ(rewritten("older_forms.json"), golden("older_forms_current.json"));
  EXPECT_EQ(rewritten("older_forms_current.json"), golden("older_forms_current.json"));

  // The write kinds hold a record format of each kind, read as its class.
  std::vector<std::string> formats;
  const Value every_kind = json::parse(golden("every_kind.json"));
  for (const auto& e : every_kind.as_list().items) {
    const auto read = endpoint_from_json(e);
    if (const auto* writes = dynamic_cast<const AbstractInsertEndpoint*>(read.get())) {
      const RecordFormatMethod& format = *writes->record_format_method;
      formats.emplace_back(format.type());
      if (const auto* custom = dynamic_cast<const CustomJSONFormat*>(&format)) {
        EXPECT_EQ(custom->json_string, R"({"title": "<title>", "count": <count>})");
      } else if (const auto* list = dynamic_cast<const ListOfFieldDictionariesFormat*>(&format)) {
        EXPECT_EQ(list->field_json_string, R"({"field": "<name>", "value": "<value>"})");
      } else if (const auto* xml = dynamic_cast<const XMLFormat*>(&format)) {
        EXPECT_EQ(xml->outer_element_name, "record");
      } else {
        EXPECT_NE(dynamic_cast<const FieldValueDictFormat*>(&format), nullptr);
      }
    }
  }
  EXPECT_EQ(formats, (std::vector<std::string>{"Custom JSON", "List of Field Dictionaries", "XML",
                                               "Field-Value Dictionary"}));
}

}  // namespace
}  // namespace vx::test
