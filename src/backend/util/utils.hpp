#pragma once
// Small helpers shared by the whole backend: labelled enumerations,
// identifiers, `<name>` placeholder substitution, CamelCase conversion,
// whole-word search and the execution-file lock.
#include <array>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"

namespace vx {

// --- labelled enumerations ------------------------------------------------------
//
// An enumeration whose members carry the label shown to users. Describe the
// members once, in definition order, by specialising EnumLabels:
//
//   enum class Connective { IsNull, IsNotNull };
//   template <> struct EnumLabels<Connective> {
//     static constexpr std::string_view type_name = "Connective";
//     static constexpr std::array members = {
//         LabelledMember<Connective>{Connective::IsNull, "IsNull", "Is Null"},
//         LabelledMember<Connective>{Connective::IsNotNull, "IsNotNull", "Is Not Null"}};
//   };
//
// and use LabelledEnum<Connective>::options(), ::label(m), ::parse(label).

template <class E>
struct LabelledMember {
  E member;
  std::string_view name;   // the identifier used in code
  std::string_view label;  // the value shown in the frontend and stored in files
};

template <class E>
struct EnumLabels;

template <class E>
struct LabelledEnum {
  static constexpr const auto& members() { return EnumLabels<E>::members; }

  // Label to member, in definition order.
  [[nodiscard]] static std::vector<std::pair<std::string, E>> options() {
    std::vector<std::pair<std::string, E>> out;
    for (const auto& m : members()) out.emplace_back(std::string(m.label), m.member);
    return out;
  }
  [[nodiscard]] static std::vector<std::string> literal_values() {
    std::vector<std::string> out;
    for (const auto& m : members()) out.emplace_back(m.label);
    return out;
  }
  [[nodiscard]] static std::vector<E> values() {
    std::vector<E> out;
    for (const auto& m : members()) out.push_back(m.member);
    return out;
  }
  [[nodiscard]] static constexpr std::string_view label(E e) { return find(e).label; }
  [[nodiscard]] static constexpr std::string_view name(E e) { return find(e).name; }
  [[nodiscard]] static constexpr std::optional<E> from_label(std::string_view label) {
    for (const auto& m : members()) {
      if (m.label == label) return m.member;
    }
    return std::nullopt;
  }
  [[nodiscard]] static constexpr std::optional<E> from_name(std::string_view name) {
    for (const auto& m : members()) {
      if (m.name == name) return m.member;
    }
    return std::nullopt;
  }
  // The member of a label; vx::ValueError "'<label>' is not a valid <Type>"
  // as Python's enumerations answer.
  [[nodiscard]] static E parse(std::string_view label) {
    if (auto e = from_label(label)) return *e;
    throw ValueError("'" + std::string(label) + "' is not a valid " + std::string(EnumLabels<E>::type_name));
  }

 private:
  static constexpr const LabelledMember<E>& find(E e) {
    for (const auto& m : members()) {
      if (m.member == e) return m;
    }
    return members()[0];  // unreachable for a complete description
  }
};

// --- files ---------------------------------------------------------------------

// The whole file as bytes; OSError "Could not read <path>" when it cannot be
// opened or read.
[[nodiscard]] std::string read_text_file(const std::filesystem::path& path);

// --- identifiers and names -----------------------------------------------------

// 12 lower-case hexadecimal digits: the first 48 bits of a random (version
// 4) UUID, all of them random.
[[nodiscard]] std::string id_generator();

// A random version-4 UUID in its canonical 36-character text form.
[[nodiscard]] std::string random_uuid4();

// getXMLResponseCode -> get_xml_response_code, IDMapping -> id_mapping.
[[nodiscard]] std::string camel_to_snake(std::string_view name);

// True when `word` occurs in `text` with a word boundary on both sides
// (word characters: letters and digits of any script, and "_"). The word is
// matched literally and case-sensitively. A failure of the pattern engine
// (e.g. text that is not UTF-8) is logged and thrown as vx::ValueError.
[[nodiscard]] bool word_in_string(std::string_view word, std::string_view text);

// --- placeholder substitution ---------------------------------------------------

// A variable as substitution reads it: its name and its current value.
struct VariableBinding {
  std::string name;
  Value value;
};

// Anything with `name` and `value` members (a project's variable records).
template <class V>
concept NamedValueRecord = requires(const V& v) {
  { v.name } -> std::convertible_to<std::string>;
  { v.value } -> std::convertible_to<Value>;
};

// Replaces `<name>` placeholders in `s` (text or bytes; any other value is
// returned unchanged) by the variables' values, in the variables' order.
// TRUE, FALSE and NONE are always defined and win over given variables of
// those names. A text that is (at that moment) exactly one placeholder
// yields the value itself. With `encode_json_strings`, text values are
// inserted JSON-escaped (without quotes). Bytes in, or a bytes value
// inserted, gives bytes out.
[[nodiscard]] Value replace_variables(const Value& s, const std::vector<VariableBinding>& variables,
                                      bool encode_json_strings = false);
// Variables as a mapping name -> value, in its order (keys as text).
[[nodiscard]] Value replace_variables(const Value& s, const ValueMap& variables, bool encode_json_strings = false);
// No variables: only the built-ins.
[[nodiscard]] Value replace_variables(const Value& s, bool encode_json_strings = false);

template <class Range>
  requires NamedValueRecord<std::remove_cvref_t<decltype(*std::begin(std::declval<const Range&>()))>>
[[nodiscard]] Value replace_variables(const Value& s, const Range& records, bool encode_json_strings = false) {
  std::vector<VariableBinding> bindings;
  for (const auto& r : records) bindings.push_back({std::string(r.name), Value(r.value)});
  return replace_variables(s, bindings, encode_json_strings);
}

// The same through lists, tuples, sets and mapping values (keys are never
// substituted); returns a new value, the input is not changed.
[[nodiscard]] Value replace_nested_variables(const Value& obj, const std::vector<VariableBinding>& variables);
[[nodiscard]] Value replace_nested_variables(const Value& obj, const ValueMap& variables);

// --- the execution-file lock ----------------------------------------------------

VX_DECLARE_ERROR(FileLockTimeout, TimeoutError);

// Exclusive lock on "<json_file_path>.lock" (an operating-system lock on the
// open file, so a lock file left by a killed process blocks nobody). Waits
// at most `timeout` seconds; on time-out logs "Could not acquire lock on
// <lock path> within <timeout> seconds" and throws FileLockTimeout "File is
// locked by another process: <json_file_path>". Not re-entrant.
class ExecutionJsonLock {
 public:
  explicit ExecutionJsonLock(const std::filesystem::path& json_file_path, double timeout = 10.0);
  ~ExecutionJsonLock();
  ExecutionJsonLock(ExecutionJsonLock&& other) noexcept;
  ExecutionJsonLock(const ExecutionJsonLock&) = delete;
  ExecutionJsonLock& operator=(const ExecutionJsonLock&) = delete;
  ExecutionJsonLock& operator=(ExecutionJsonLock&&) = delete;

  [[nodiscard]] const std::filesystem::path& lock_path() const noexcept { return lock_path_; }
  [[nodiscard]] static std::filesystem::path lock_path_for(const std::filesystem::path& json_file_path);
  // Logs the time-out line and builds the error naming the execution file.
  [[nodiscard]] static FileLockTimeout timeout_error(const std::filesystem::path& json_file_path, double timeout);

 private:
  std::filesystem::path lock_path_;
  int fd_ = -1;
};

// Runs `scope` while holding the lock of `json_file_path`. A lock time-out
// raised inside the scope (a nested lock of another file) is reported as a
// time-out of this file.
template <class F>
decltype(auto) execution_json_lock(const std::filesystem::path& json_file_path, F&& scope, double timeout = 10.0) {
  ExecutionJsonLock lock(json_file_path, timeout);
  try {
    return std::forward<F>(scope)();
  } catch (const FileLockTimeout&) {
    throw ExecutionJsonLock::timeout_error(json_file_path, timeout);
  }
}

}  // namespace vx
