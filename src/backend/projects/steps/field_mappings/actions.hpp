#pragma once
// The outcomes a user chooses for a field mapping when its value matches
// nothing, matches several targets, or cannot be computed. Each member has
// an upper-case name and a label; the label is what project files and the
// frontend carry.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::projects {

enum class NoMatchAction { SET_NONE, SET_DEFAULT, USE_SOURCE, IGNORE, SKIP, ERROR };
enum class MultiMatchAction { SET_FIRST, SET_NONE, SET_DEFAULT, LIST, IGNORE, SKIP, ERROR };
enum class OnErrorAction { ERROR, SET_NONE, SET_DEFAULT, IGNORE, SKIP };

// One member: its value, name and label (the shape the model kit reads).
template <class E>
struct ActionEntry {
  E value;
  std::string_view name;
  std::string_view label;
};

// Members in declaration order, which is the order the frontend lists them.
inline constexpr ActionEntry<NoMatchAction> kNoMatchActions[] = {
    {NoMatchAction::SET_NONE, "SET_NONE", "Set null value"},
    {NoMatchAction::SET_DEFAULT, "SET_DEFAULT", "Set default"},
    {NoMatchAction::USE_SOURCE, "USE_SOURCE", "Use source value"},
    {NoMatchAction::IGNORE, "IGNORE", "Don't assign any value"},
    {NoMatchAction::SKIP, "SKIP", "Skip this record"},
    {NoMatchAction::ERROR, "ERROR", "Skip this record and log an error"},
};
inline constexpr ActionEntry<MultiMatchAction> kMultiMatchActions[] = {
    {MultiMatchAction::SET_FIRST, "SET_FIRST", "Use the first match"},
    {MultiMatchAction::SET_NONE, "SET_NONE", "Set null value"},
    {MultiMatchAction::SET_DEFAULT, "SET_DEFAULT", "Set default"},
    {MultiMatchAction::LIST, "LIST", "Create a list of matches"},
    {MultiMatchAction::IGNORE, "IGNORE", "Don't assign any value"},
    {MultiMatchAction::SKIP, "SKIP", "Skip migrating this record"},
    {MultiMatchAction::ERROR, "ERROR", "Skip migrating this record and log an error"},
};
inline constexpr ActionEntry<OnErrorAction> kOnErrorActions[] = {
    {OnErrorAction::ERROR, "ERROR", "Log the error for this record"},
    {OnErrorAction::SET_NONE, "SET_NONE", "Set null value"},
    {OnErrorAction::SET_DEFAULT, "SET_DEFAULT", "Set default"},
    {OnErrorAction::IGNORE, "IGNORE", "Don't assign any value"},
    {OnErrorAction::SKIP, "SKIP", "Skip this record"},
};

[[nodiscard]] inline std::span<const ActionEntry<NoMatchAction>> action_entries(NoMatchAction) { return kNoMatchActions; }
[[nodiscard]] inline std::span<const ActionEntry<MultiMatchAction>> action_entries(MultiMatchAction) {
  return kMultiMatchActions;
}
[[nodiscard]] inline std::span<const ActionEntry<OnErrorAction>> action_entries(OnErrorAction) { return kOnErrorActions; }

// The member's label ("Set default").
template <class E>
[[nodiscard]] std::string_view action_label(E value) {
  for (const auto& e : action_entries(E{}))
    if (e.value == value) return e.label;
  return {};
}
// The member's name ("SET_DEFAULT").
template <class E>
[[nodiscard]] std::string_view action_name(E value) {
  for (const auto& e : action_entries(E{}))
    if (e.value == value) return e.name;
  return {};
}
// The labels in declaration order (what the frontend offers).
template <class E>
[[nodiscard]] std::vector<std::string> action_labels() {
  std::vector<std::string> out;
  for (const auto& e : action_entries(E{})) out.emplace_back(e.label);
  return out;
}

// The member whose name equals `value` upper-cased ("skip" gives SKIP).
// Labels are not names. Throws KeyError with the upper-cased text's repr
// when no member has that name.
[[nodiscard]] OnErrorAction on_error_action_load(std::string_view value);

}  // namespace vx::projects

namespace vx::model {
template <class E>
struct EnumTraits;
template <>
struct EnumTraits<projects::NoMatchAction> {
  static constexpr const auto& entries = projects::kNoMatchActions;
};
template <>
struct EnumTraits<projects::MultiMatchAction> {
  static constexpr const auto& entries = projects::kMultiMatchActions;
};
template <>
struct EnumTraits<projects::OnErrorAction> {
  static constexpr const auto& entries = projects::kOnErrorActions;
};
}  // namespace vx::model
