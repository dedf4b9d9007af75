#pragma once
// The run as a variable value ("_execution"): a weak reference to the run
// record. Variables are kept by steps, lookups and procedures that the run
// itself keeps (through its project), so a strong reference here would keep
// the whole run alive in a cycle.
//
// Formula function files see it as a read-only view:
//   _execution.project.get_correlation(name_or_id)  -> a correlation or None
//   correlation.id, correlation.name
//   correlation.cache.get(source_id)  -> tuple of target records or None
// The target records are read-only Records, as every record value reaches
// Python (record_value.hpp).
// Source ids are keyed by their plain text, as the correlation keys them.
#include <memory>
#include <string>

#include "backend/core/value.hpp"
#include "backend/python/python_object.hpp"

namespace vx::projects {

class Execution;

class ExecutionHandle final : public ObjectBase, public python::PythonView {
 public:
  explicit ExecutionHandle(const std::shared_ptr<Execution>& execution) noexcept : execution_(execution) {}

  // The run, or nullptr once it is gone.
  [[nodiscard]] std::shared_ptr<Execution> execution() const noexcept { return execution_.lock(); }

  [[nodiscard]] std::string type_name() const override { return "Execution"; }
  [[nodiscard]] std::string repr() const override;
  // The same run.
  [[nodiscard]] bool equals(const ObjectBase& other) const override;
  [[nodiscard]] std::size_t hash() const override;

  // GIL held.
  [[nodiscard]] python::PyRef python_view() const override;

 private:
  std::weak_ptr<Execution> execution_;
};

}  // namespace vx::projects
