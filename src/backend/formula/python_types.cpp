/*
 * Looks up the Python types the evaluator needs in one pass and publishes them through an atomic
 * pointer, so later calls cost a single load.
 */
#include "backend/formula/python_types.hpp"

#include <atomic>

namespace vx::formula {

namespace {

PythonTypes build() {
  return python::translate_errors([] {
    PythonTypes t;
    py::module_ builtins = py::module_::import("builtins");
    // builtins has no attribute for the type of None, so it is read off the object itself;
    // borrowing adds the reference that the holder owns.
    t.none_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
    t.bool_ = builtins.attr("bool");
    t.int_ = builtins.attr("int");
    t.float_ = builtins.attr("float");
    t.str = builtins.attr("str");
    t.list = builtins.attr("list");
    t.tuple = builtins.attr("tuple");
    t.dict = builtins.attr("dict");
    t.set = builtins.attr("set");
    t.decimal = py::module_::import("decimal").attr("Decimal");
    py::module_ ast = py::module_::import("ast");
    t.ast_parse = ast.attr("parse");
    t.ast_listcomp = ast.attr("ListComp");
    return t;
  });
}

}  // namespace

const PythonTypes& python_types() {
  // No once-guard: see builtin_tables(). Never freed.
  static std::atomic<const PythonTypes*> types{nullptr};
  if (const PythonTypes* t = types.load(std::memory_order_acquire)) return *t;
  auto* built = new PythonTypes(build());
  const PythonTypes* expected = nullptr;
  // When the exchange fails it writes the winner's pointer into expected, so both threads return
  // the same table.
  if (types.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) return *built;
  return *expected;
}

}  // namespace vx::formula
