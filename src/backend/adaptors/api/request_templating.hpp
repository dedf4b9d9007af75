#pragma once
// How the `<name>` placeholders of a REST request are filled.
//
// Every text an adaptor author wrote (an endpoint's URL, its parameters,
// body items, headers and custom body, the adaptor's default headers) is
// read for placeholders exactly once: what a placeholder inserts is never
// read again. Values that came from records or from a reply (a formatted
// record as the body, a field value, a next-page URL) are not templates at
// all, so a source text holding `<password>` or `<id>` arrives as written
// and can never pull a connection's credential into a request.
//
// Variables made from a record's values (`id`, `record_id`, field and
// context values) are marked when they are made (make_record_variable);
// inserted into a URL, their text is percent-encoded where a character
// would change the URL's structure, so an id "a/../b?x=1" stays one path
// segment. The connection's own values (its variables, credentials and
// tokens, made by make_connection_variable) go as written before a URL's
// query, so a root or a tenant's path may be one, and percent-encoded in
// it, so a key "a+b/c=d" reaches the service as it is. A rendered filter's
// variable carries its URL text beside its own (with_url_text): the same
// filter with each value percent-encoded, its language's own text as
// written, so a value "a+1&b" reaches the service as it is while the
// filter's "&" still parts its parameters.
//
//   Value text = fill_placeholders(Value("orders/<id>"), variables, PlaceholderUse::url);
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

enum class PlaceholderUse { value, url };

// `source` with its placeholders filled from `variables` (the last variable
// of a name wins; TRUE, FALSE and NONE are always known): texts and UTF-8
// bytes, and the texts inside lists and mapping values. A text that is
// exactly one known placeholder gives the variable's value itself. An
// unknown placeholder stays as written. Bytes that are not UTF-8 come back
// unchanged.
[[nodiscard]] Value fill_placeholders(const Value& source, const std::vector<projects::VariablePtr>& variables,
                                      PlaceholderUse use = PlaceholderUse::value);

// A variable holding a value taken from a record; `data_type` as
// projects::variable_type names it ("string", "other", ...).
[[nodiscard]] projects::VariablePtr make_record_variable(std::string name, Value value, std::string_view data_type);
// Whether `variable` was made by make_record_variable.
[[nodiscard]] bool is_record_variable(const projects::Variable& variable) noexcept;

// A variable holding one of the connection's own values for a request.
[[nodiscard]] projects::VariablePtr make_connection_variable(std::string name, Value value);
// Marks `variable` (a request's own copy) as holding a connection's value.
void mark_connection_variable(projects::Variable& variable);
// Whether `variable` was made by make_connection_variable or marked so.
[[nodiscard]] bool is_connection_variable(const projects::Variable& variable) noexcept;

// `variable` (holding a text) written as `url_text` where it is inserted into
// a URL; none leaves it as it is. Returns `variable`.
projects::VariablePtr with_url_text(projects::VariablePtr variable, std::optional<std::string> url_text);

// The text with space, control and non-ASCII bytes and each of / ? # & % + =
// written as %XX; every other character as it is.
[[nodiscard]] std::string encode_url_value(std::string_view text);

}  // namespace vx::adaptors::api
