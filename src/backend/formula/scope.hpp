#pragma once
// The variables a formula sees: the caller's variables (converted to Python
// on first use), "record_data" and "source" bound to the record's data
// unless the caller defines those names, and the names a comprehension adds
// on top. The caller's map is never changed. The caller holds the GIL.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value_map.hpp"
#include "backend/formula/formula_record.hpp"
#include "backend/python/pybind.hpp"

namespace vx::formula {

// Python objects live in these types; pybind11 keeps its own types hidden.
#pragma GCC visibility push(hidden)

namespace py = pybind11;

// The keys by which a scope reads its own two names from its variables (see
// FormulaVariables::find); the keys of terms lie above them.
inline constexpr std::uint32_t kRecordDataKey = 1;
inline constexpr std::uint32_t kSourceKey = 2;

class Scope {
 public:
  Scope(const ValueMap* variables, const FormulaRecord* record);
  Scope(const FormulaVariables* variables, const FormulaRecord* record);
  // `parent` with `bindings` added; `parent` must outlive this scope.
  Scope(const Scope& parent, std::vector<std::pair<std::string, py::object>> bindings);
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The value bound to `name`, or a null handle. `key` stands for the term
  // that reads it (0: none), as FormulaVariables::find takes it.
  [[nodiscard]] py::object find(std::uint32_t key, std::string_view name) const;
  [[nodiscard]] py::object find(std::string_view name) const { return find(0, name); }
  // True when no name at all is bound.
  [[nodiscard]] bool empty() const;
  // Every binding in the order a Python dict of them would have.
  void for_each(const std::function<void(std::string_view, py::handle)>& visit) const;
  // Drops the values converted so far, so that the next formula evaluated
  // in this scope converts its own: a formula may change what it is given,
  // and no other formula may see that.
  void forget_values() const;

 private:
  void set_up(const FormulaVariables* variables, const FormulaRecord* record);
  [[nodiscard]] py::object record_dict() const;
  [[nodiscard]] py::object converted(const Value& v) const;

  const Scope* parent_ = nullptr;
  ValueMapVariables map_{nullptr};  // the variables when given as one map
  const FormulaVariables* variables_ = nullptr;
  const FormulaRecord* record_ = nullptr;
  bool bind_record_data_ = false;
  bool bind_source_ = false;
  std::vector<std::pair<std::string, py::object>> bindings_;
  mutable std::vector<std::pair<const Value*, py::object>> converted_;
  mutable py::object record_dict_;
};

#pragma GCC visibility pop

}  // namespace vx::formula
