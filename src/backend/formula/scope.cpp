/*
 * Resolves a formula's names through a chain of scopes. A root scope reads the caller's variables
 * and the record, caching each converted value; a child holds only its own bindings and passes
 * other names up to its parent. Conversion thus happens in the root, whose cached objects the
 * children share.
 */
#include "backend/formula/scope.hpp"

namespace vx::formula {

// set_up() stores the address of this scope's own map_, which is one reason a scope cannot be
// copied.
Scope::Scope(const ValueMap* variables, const FormulaRecord* record) : map_(variables) { set_up(&map_, record); }

Scope::Scope(const FormulaVariables* variables, const FormulaRecord* record) { set_up(variables, record); }

void Scope::set_up(const FormulaVariables* variables, const FormulaRecord* record) {
  // An empty set of variables is treated as none, which lets empty() test the pointer alone.
  variables_ = variables != nullptr && !variables->empty() ? variables : nullptr;
  record_ = record;
  if (record_ != nullptr) {
    bind_record_data_ = variables_ == nullptr || variables_->find(kRecordDataKey, "record_data") == nullptr;
    bind_source_ = variables_ == nullptr || variables_->find(kSourceKey, "source") == nullptr;
  }
}

// Acts on this scope's caches only. A child's stay empty, so the call has to be made on the root.
void Scope::forget_values() const {
  converted_.clear();
  record_dict_ = py::object();
}

Scope::Scope(const Scope& parent, std::vector<std::pair<std::string, py::object>> bindings)
    : parent_(&parent), bindings_(std::move(bindings)) {}

py::object Scope::converted(const Value& v) const {
  // Matched by address, not by name, so the caller's values must not move while cached. Repeated
  // reads return one object, and a change made to a list is seen by the next read.
  for (auto& [key, obj] : converted_)
    if (key == &v) return obj;
  py::object obj = python::to_py(v);
  converted_.emplace_back(&v, obj);
  return obj;
}

// The record's data is converted once per evaluation, on first use. A
// formula that changes this dict changes the converted copy, not the record.
py::object Scope::record_dict() const {
  if (!record_dict_) {
    py::dict d;
    record_->for_each_field([&](std::string_view name, const Value& value) {
      d[python::text_of(name)] = python::to_py(value);
    });
    // Stored only once complete: if a field fails to convert, the next call starts over instead of
    // finding half a dict.
    record_dict_ = std::move(d);
  }
  return record_dict_;
}

py::object Scope::find(std::uint32_t key, std::string_view name) const {
  // Searched from the back so that the last of several equal names wins.
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
    if (it->first == name) return it->second;
  if (parent_ != nullptr) return parent_->find(key, name);
  if (variables_ != nullptr)
    if (const Value* v = variables_->find(key, name)) return converted(*v);
  // "source" has 6 characters and "record_data" 11, so other lengths skip the comparisons.
  if (name.size() != 6 && name.size() != 11) return {};
  if ((bind_record_data_ && name == "record_data") || (bind_source_ && name == "source")) return record_dict();
  return {};
}

bool Scope::empty() const {
  if (!bindings_.empty()) return false;
  if (parent_ != nullptr) return parent_->empty();
  return variables_ == nullptr && !bind_record_data_ && !bind_source_;
}

void Scope::for_each(const std::function<void(std::string_view, py::handle)>& visit) const {
  if (parent_ != nullptr) {
    // A rebound name keeps its first position, as a dict update does.
    std::vector<std::pair<std::string, py::object>> own;
    parent_->for_each([&](std::string_view name, py::handle value) {
      for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
        if (it->first == name) return visit(name, it->second);
      visit(name, value);
    });
    for (std::size_t i = 0; i < bindings_.size(); ++i) {
      const auto& name = bindings_[i].first;
      // Already visited through the parent. Only a null handle counts as unbound; a bound None or
      // 0 does not.
      if (parent_->find(name)) continue;
      bool later = false;
      // Visits a repeated name once, at its first position but with its last value: x=1, y=2, x=3
      // gives x=3, then y=2.
      for (std::size_t j = 0; j < i; ++j) later = later || bindings_[j].first == name;
      if (later) continue;
      visit(name, find(name));
    }
    return;
  }
  if (variables_ != nullptr)
    variables_->for_each([&](std::string_view name, const Value& value) { visit(name, converted(value)); });
  if (bind_record_data_) visit("record_data", record_dict());
  if (bind_source_) visit("source", record_dict());
}

}  // namespace vx::formula
