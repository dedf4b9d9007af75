#pragma once
// The variable parts of one HTTP request of a REST connection: query
// parameters, body fields and headers as ordered (key, value) pairs, and
// optionally a whole body given in one piece. Keys and values are constants
// or formulas, evaluated against the run's variables when the request is
// built. Endpoints carry one as their request template; Call API Endpoint
// steps and API wait checks keep their own.
//
// Stored form: {"params": [[k, v], ...], "data": [...], "headers": [...],
// "custom_data": null | {...}}, each k and v a value-or-formula object.
// A copy is independent of its source (the pairs are held by value).
//
// The add operations replace the first pair whose key matches, in its place,
// and append otherwise; a formula key never matches. `update` merges another
// instance into this one and `extract` resolves the whole against the run's
// variables into the plain parts of an HTTP request.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

using EndpointInfoItem = std::pair<projects::ValueOrFormula, projects::ValueOrFormula>;

// A key or value handed to the add operations: a plain value (wrapped as a
// constant) or a value-or-formula (taken as it is).
using EndpointInfoPart = std::variant<Value, projects::ValueOrFormula>;

struct EndpointInfo {
  std::vector<EndpointInfoItem> params;
  std::vector<EndpointInfoItem> data;
  std::vector<EndpointInfoItem> headers;
  std::optional<projects::ValueOrFormula> custom_data;
  // Never written. The custom data was set in code (a formatted record, an
  // attachment's content): it is a value, not a template, and extract takes
  // it as it is.
  bool custom_data_literal = false;
  // Never written. Every part is a constant already filled in (made by
  // `resolved` or load_from_static): extract fills nothing in again.
  bool is_resolved = false;

  // The variables among `possible_variables` that the keys and values of the
  // pairs and the custom data read: formulas, and `<name>` placeholders in
  // constant texts (the request replaces those with the variables' values).
  [[nodiscard]] projects::VariableSet uses_variables(const std::vector<projects::VariablePtr>& possible_variables) const;
  // No pairs and no custom data.
  [[nodiscard]] bool empty() const noexcept {
    return params.empty() && data.empty() && headers.empty() && !custom_data;
  }

  // --- pairs -----------------------------------------------------------------
  [[nodiscard]] static EndpointInfoItem create_item(EndpointInfoPart key, EndpointInfoPart value);
  // False when either key is a formula; else the two constants compared
  // (lower-cased first when both are texts and `case_sensitive` is false; a
  // constant that is not a text then matches only an equal constant).
  [[nodiscard]] static bool key_match(const EndpointInfoPart& key1, const EndpointInfoPart& key2,
                                      bool case_sensitive = true);

  // A false key (null, "", a false value-or-formula) adds nothing.
  void add_param(EndpointInfoPart key, EndpointInfoPart value);
  void add_data(EndpointInfoPart key, EndpointInfoPart value);
  void add_header(EndpointInfoPart key, EndpointInfoPart value);  // names compared without case
  void add_params(const std::vector<std::pair<EndpointInfoPart, EndpointInfoPart>>& pairs);
  void add_datas(const std::vector<std::pair<EndpointInfoPart, EndpointInfoPart>>& pairs);
  void add_headers(const std::vector<std::pair<EndpointInfoPart, EndpointInfoPart>>& pairs);
  // Plain forms: a list of two-item lists (headers also take a mapping).
  // An element that is not a pair raises at that element (ValueError or
  // TypeError, as Python's unpacking words it); the pairs before it stay
  // added.
  void add_params(const Value& pairs);
  void add_datas(const Value& pairs);
  void add_headers(const Value& headers);

  // The whole body, as a constant that is never read for placeholders;
  // replaces any custom data.
  void update_custom_data(Value new_data);
  // Lays `other` over this one (its pairs through the add operations, its
  // custom data in place of this one's, also when it has none); returns
  // this one.
  EndpointInfo& update(const EndpointInfo& other);
  // {"params": {...}, "data": {...} or the custom body, "headers": {...}}:
  // formulas evaluated, and the <name> placeholders of every constant text
  // filled once (request_templating.hpp); formula results and literal
  // custom data are not templates. Formula failures reach the caller.
  [[nodiscard]] Value extract(const std::vector<projects::VariablePtr>& variables = {}) const;
  // The same parts as constants, still as pairs (a repeated key stays
  // repeated, a key that comes out null is dropped), marked resolved. A
  // resolved instance is its own result.
  [[nodiscard]] EndpointInfo resolved(const std::vector<projects::VariablePtr>& variables = {}) const;
  // Built from plain values: `params` and `headers` mappings (anything else
  // is refused as the record's validation refuses it), `data` a mapping of
  // body fields or any other value as the custom body.
  [[nodiscard]] static EndpointInfo load_from_static(const Value& params, const Value& data, const Value& headers);
  // One line of JSON with every non-ASCII character escaped:
  // {"custom_data": ..., "params": [[{"value": k}, {"assignment": f}], ...], ...}.
  [[nodiscard]] std::string to_dict() const;

  [[nodiscard]] Value to_json() const;
  // ModelValidationError for a malformed form (a pair that is not a list of
  // two value-or-formula objects, a list that is not a list, ...).
  [[nodiscard]] static EndpointInfo from_json(const Value& v);
  static const model::SchemaBase& model_schema();
};

}  // namespace vx::adaptors::api

namespace vx::model {

template <class X, class Enable>
struct Codec;

// One (key, value) pair of an EndpointInfo list, stored as a two-item array.
template <>
struct Codec<adaptors::api::EndpointInfoItem, void> {
  // A [key, value] pair, each a value or formula as the reader takes it.
  static Value json_schema(JsonSchemaBuilder& b);
  static bool read(const Value& v, adaptors::api::EndpointInfoItem& out, ReadContext& ctx);
  static Value write(const adaptors::api::EndpointInfoItem& item);
};

}  // namespace vx::model
