#include "backend/projects/execution_handle.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <pybind11/eval.h>

#include "backend/data_model/record_value.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/project.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::projects {

namespace {

namespace py = pybind11;
using python::from_py;
using python::object_of;
using python::ref_of;
using python::text_of;
using python::to_py;

// The view classes: plain Python objects whose attributes cannot be set,
// calling back into the run for what changes while it runs.
constexpr const char* kViewSource = R"PY(
class _ReadOnly:
    __slots__ = ()
    def __setattr__(self, name, value):
        raise AttributeError(type(self).__name__ + " is read-only.")
    def __delattr__(self, name):
        raise AttributeError(type(self).__name__ + " is read-only.")

class CorrelationCache(_ReadOnly):
    """A correlation's cache: source id -> tuple of the target records found."""
    __slots__ = ("_find", "_keys")
    def __init__(self, find, keys):
        object.__setattr__(self, "_find", find)
        object.__setattr__(self, "_keys", keys)
    def get(self, source_id, default=None):
        found = self._find(source_id)
        return default if found is None else found
    def __getitem__(self, source_id):
        found = self._find(source_id)
        if found is None:
            raise KeyError(source_id)
        return found
    def __contains__(self, source_id):
        return self._find(source_id) is not None
    def __len__(self):
        return len(self._keys())
    def __iter__(self):
        return iter(self._keys())
    def keys(self):
        return self._keys()

class Correlation(_ReadOnly):
    """A table correlation of the running project."""
    __slots__ = ("id", "name", "cache")
    def __init__(self, id, name, cache):
        object.__setattr__(self, "id", id)
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "cache", cache)
    def __repr__(self):
        return "Correlation(name=" + repr(self.name) + ")"

class Project(_ReadOnly):
    """The running project."""
    __slots__ = ("id", "name", "_get_correlation")
    def __init__(self, id, name, get_correlation):
        object.__setattr__(self, "id", id)
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "_get_correlation", get_correlation)
    def get_correlation(self, name_or_id):
        """The correlation with this id, else the first with this name, or None."""
        return self._get_correlation(name_or_id)

class Execution(_ReadOnly):
    """The run in progress."""
    __slots__ = ("project",)
    def __init__(self, project):
        object.__setattr__(self, "project", project)
)PY";

// Built once, with the GIL held; never freed (the interpreter is not
// finalised either).
const py::dict& view_classes() {
  static const py::dict* classes = [] {
    auto* ns = new py::dict();
    (*ns)["__builtins__"] = py::module_::import("builtins");
    (*ns)["__name__"] = "vexilon.run";
    py::exec(kViewSource, *ns);
    return ns;
  }();
  return *classes;
}

// The cache lock is never waited for with the GIL held: a thread writing
// the cache may drop records holding Python objects, which takes the GIL.
template <class F>
auto without_gil(F&& f) {
  python::GilRelease release;
  return std::forward<F>(f)();
}

py::object correlation_view(const TableCorrelationPtr& correlation) {
  std::weak_ptr<TableCorrelation> weak = correlation;
  py::cpp_function find([weak](py::object source_id) -> py::object {
    auto c = weak.lock();
    if (!c) return py::none();
    const auto key = correlation_key(from_py(source_id));
    if (!key) return py::none();
    const std::optional<CorrelationTargets> cached = without_gil([&] { return c->cache.find(*key); });
    if (!cached) return py::none();
    const std::vector<RecordPtr> records = cached->value_or(std::vector<RecordPtr>{});
    py::tuple out(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) out[i] = to_py(record_value(records[i]));
    return out;
  });
  py::cpp_function keys([weak]() -> py::object {
    py::list out;
    auto c = weak.lock();
    if (!c) return out;
    for (const auto& key : without_gil([&] { return c->keys(); })) out.append(text_of(key));
    return out;
  });
  py::object cache = view_classes()["CorrelationCache"](find, keys);
  return view_classes()["Correlation"](text_of(correlation->id), text_of(correlation->name), cache);
}

}  // namespace

std::string ExecutionHandle::repr() const {
  const auto execution = execution_.lock();
  return execution ? execution->to_string() : "Execution(ended)";
}

bool ExecutionHandle::equals(const ObjectBase& other) const {
  const auto* handle = dynamic_cast<const ExecutionHandle*>(&other);
  return handle != nullptr && !execution_.owner_before(handle->execution_) &&
         !handle->execution_.owner_before(execution_);
}

std::size_t ExecutionHandle::hash() const { return std::hash<const Execution*>()(execution_.lock().get()); }

python::PyRef ExecutionHandle::python_view() const {
  py::object project_view = py::none();
  if (const auto execution = execution_.lock()) {
    if (const ProjectPtr project = project_of(execution->project())) {
      std::weak_ptr<Execution> weak = execution_;
      py::cpp_function get_correlation([weak](py::object name_or_id) -> py::object {
        const auto running = weak.lock();
        if (!running) throw py::value_error("The run has ended.");
        const ProjectPtr owner = project_of(running->project());
        if (!owner || name_or_id.is_none()) return py::none();
        const TableCorrelationPtr found = owner->get_correlation(python::utf8_of(py::str(name_or_id)));
        return found ? correlation_view(found) : py::none();
      });
      project_view = view_classes()["Project"](text_of(project->id), text_of(project->name()), get_correlation);
    }
  }
  return ref_of(view_classes()["Execution"](project_view));
}

}  // namespace vx::projects
