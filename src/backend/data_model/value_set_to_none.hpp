#pragma once
// The warning a database write gives for a value that its column cannot
// hold and that it writes as null. The write puts it on the record's
// report as well as in the log; the run's report counts the records that
// carry one.
#include <string_view>

namespace vx {

inline constexpr std::string_view kValueSetToNoneEnd = ". This value will be set to None.'";

[[nodiscard]] inline bool is_value_set_to_none_warning(std::string_view text) noexcept {
  return text.ends_with(kValueSetToNoneEnd);
}

}  // namespace vx
