#pragma once
// Text holding a lone surrogate. A JSON reply may escape one ("\ud800"),
// and its decoder keeps it as Python's does, but it is no Unicode text: no
// strict UTF-8 encoder writes it, and an answer could show it only as the
// characters of its escape, a changed value. Where such a value must leave
// as text, its record fails naming it.
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"

namespace vx {

// Whether `text` holds an encoded surrogate (U+D800..U+DFFF in its 3-byte
// form).
[[nodiscard]] bool holds_surrogate(std::string_view text) noexcept;

// Why the value of field `field` cannot leave as text (a text inside its
// lists and mappings, their keys too, holds a lone surrogate), naming the
// field and that text as Python's backslashreplace shows it; none when it
// can.
[[nodiscard]] std::optional<std::string> surrogate_failure(std::string_view field, const Value& value);

// Why a filter's value for field `field`, the text `text` holding a lone
// surrogate, cannot be sent to the connected system: no text of it matches
// what was asked, and the characters of its escape would match text that
// holds them.
[[nodiscard]] std::string surrogate_filter_failure(std::string_view field, std::string_view text);

// The same for a native query whose text `text` holds a lone surrogate.
[[nodiscard]] std::string surrogate_native_query_failure(std::string_view text);

// Why text `text`, which holds a lone surrogate, cannot be the value of the
// variable `name`, in the same words as a field's.
[[nodiscard]] std::string variable_surrogate_failure(std::string_view name, const std::string& text);

// Why the value `value` of field `field` cannot leave as text or JSON: a
// list or mapping that holds, at any depth, keys too, bytes that are not
// UTF-8. Their display text (b'\\xff') would go in their place, a changed
// value; bytes standing alone are each writer's to tell. Nor a mapping with
// a key of bytes that are UTF-8 beside the key of their text (b'a' and
// 'a'): as text the two would be one. None when it can.
[[nodiscard]] std::optional<std::string> bytes_text_failure(std::string_view field, const Value& value);

// The same words for the value of `subject` ("field 'v'", "variable 'x'")
// shown as `shown` that holds the bytes shown as `found` (their repr).
[[nodiscard]] std::string bytes_text_message(std::string_view subject, std::string_view shown, std::string_view found);

// Why the value of `subject` cannot be kept: it is or holds an object that
// is no value, an iterator or else a function, of the type named `type`.
[[nodiscard]] std::string valueless_message(std::string_view subject, bool iterator, std::string_view type);

// `value` with the bytes that are UTF-8 inside its lists and mappings (keys
// too) given as the text they are, as a text column takes bare ones: a
// list or mapping written as text or JSON would show them by their display
// text (b'Zo\\xc3\\xab'). `value` itself when it holds none.
[[nodiscard]] Value bytes_as_text(const Value& value);

// The bytes without UTF-8 form that `value` is or holds inside its lists
// and mappings (keys too); null when none.
[[nodiscard]] const Value* bytes_without_text(const Value& value);

// A value that a variable would keep only as other text than it is, or
// could not decode without hiding why: one holding a lone surrogate, bytes
// that are not UTF-8, an iterator or a function. Not a value error, so no
// decoder's failure is taken for it and none absorbs it.
VX_DECLARE_ERROR(NoTextFormError, Error);

}  // namespace vx
