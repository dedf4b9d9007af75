#pragma once
// Parts of a REST adaptor file that this build reads only in part. Such a
// record keeps the stored JSON object whole and writes it back unchanged;
// only the members the adaptor itself looks at (ids for its lookups, the
// references it links, the settings its checks read) are typed. A record
// kind gets its full form by replacing its stand-in, without a change to
// the file format.
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/variables.hpp"

namespace vx::model {
class ReadContext;
}

namespace vx::adaptors::api {

// Readers of one member of a kept object. Issues go to `ctx` at the
// member's key, worded as the record reader words them.
//
// Text or null; none when the key is missing or holds null.
[[nodiscard]] std::optional<std::string> kept_text(const ValueMap& obj, std::string_view key,
                                                   model::ReadContext& ctx);
// Text that must be present ("Field required" otherwise).
[[nodiscard]] std::string kept_required_text(const ValueMap& obj, std::string_view key, model::ReadContext& ctx);
// A value-or-formula object; an empty constant when the key is missing or
// holds null.
[[nodiscard]] projects::ValueOrFormula kept_value_or_formula(const ValueMap& obj, std::string_view key,
                                                             model::ReadContext& ctx);
// The kept object itself, or the "valid dictionary" issue; nullptr then.
[[nodiscard]] const ValueMap* kept_object(const Value& v, std::string_view model_name, model::ReadContext& ctx);

// A kept object with `key` set to `value` (appended when it was missing).
void set_kept_member(Value& kept, std::string_view key, Value value);

}  // namespace vx::adaptors::api
