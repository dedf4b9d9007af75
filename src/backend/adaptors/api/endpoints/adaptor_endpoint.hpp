#pragma once
// An endpoint as its adaptor holds it: the request face that steps call
// (`Endpoint`), its kind, the references it names into the adaptor and the
// links resolved from them, and the few settings the adaptor's own checks
// read. Every kind derives from it. Read as itself it is the stand-in of a
// kind not installed yet: it keeps the stored object and writes it back as
// read, apart from the members it resolves (the action set of a Metadata
// Tables endpoint is written from the live set).
//
// Links point at elements of the adaptor that holds the endpoint and never
// own them; they are made once, when the adaptor is built.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/endpoints.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class DataFormatSet;
}
namespace vx::filter {
class QueryLanguage;
}
namespace vx::model {
class ReadContext;
template <class Base>
class UnionBase;
}  // namespace vx::model

namespace vx::adaptors::api {

class APIAdaptor;
class ActionSet;
class FieldFormatScheme;
class RetryStrategy;
struct Pagination;

class AdaptorEndpoint : public Endpoint {
 public:
  AdaptorEndpoint() = default;
  explicit AdaptorEndpoint(std::string kind_name) : name(std::move(kind_name)) {}
  ~AdaptorEndpoint() override;
  AdaptorEndpoint(const AdaptorEndpoint&) = default;
  AdaptorEndpoint& operator=(const AdaptorEndpoint&) = default;

  std::string name = "Basic";  // the kind
  std::optional<std::string> retry_strategy_id;
  std::vector<std::string> response_parameter_names;  // in stored order
  // Extract and Source Count kinds (and the kinds derived from Extract).
  std::optional<std::string> pagination_id;
  std::optional<std::string> query_language_id;
  // Extract kinds: where each extracted item holds its attachment metadata,
  // and the Attachment Metadata endpoint that goes with them.
  projects::ValueOrFormula attachment_list_path;
  projects::ValueOrFormula attachment_path;
  std::optional<std::string> attachment_metadata_endpoint_id;
  // Source Count: where the response holds the count.
  projects::ValueOrFormula count_path;
  // Insert and update kinds.
  std::optional<std::string> data_format_set_id;
  std::optional<std::string> field_format_scheme_id;
  // Metadata Tables: the action set of every table it lists.
  std::shared_ptr<ActionSet> action_set;

  // Links, set by load_adaptor_references.
  const RetryStrategy* retry_strategy = nullptr;
  const Pagination* pagination = nullptr;
  const filter::QueryLanguage* query_language = nullptr;
  const AdaptorEndpoint* attachment_metadata_endpoint = nullptr;
  const DataFormatSet* data_format_set = nullptr;
  const FieldFormatScheme* field_format_scheme = nullptr;

  // Whether this endpoint's kind is the class `class_name` or derives from
  // it (endpoint_kinds.hpp).
  [[nodiscard]] bool is_a(std::string_view class_name) const noexcept;

  // Resolves the references from `adaptor`: the retry strategy for every
  // kind; pagination scheme (its id then replaces `pagination_id`) and
  // query language for the extract and source-count kinds; the attachment
  // metadata endpoint for the extract kinds (kept only when it is one); the
  // data format set and field format scheme for the insert kinds. An id that
  // matches nothing leaves its link empty. Raises nothing.
  virtual void load_adaptor_references(const APIAdaptor& adaptor);

  // Source Count: a non-empty constant `count_path`, else what the
  // pagination scheme answers; false without one.
  [[nodiscard]] virtual bool supports_source_count() const;

  virtual bool read_json(const Value& v, model::ReadContext& ctx);
  [[nodiscard]] virtual Value to_json() const;

  // Endpoints of any kind, read by `name` (endpoint_kinds.hpp).
  static const model::UnionBase<AdaptorEndpoint>& model_union();

 protected:
  Value kept_;  // the stored object, as read
};

using AdaptorEndpointPtr = std::shared_ptr<AdaptorEndpoint>;

}  // namespace vx::adaptors::api
