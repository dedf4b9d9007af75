// Headers that users of values and formulas include must not bring the
// interpreter's headers with them: this file only has to compile.
#include "backend/core/value.hpp"
#include "backend/formula/expression.hpp"
#include "backend/projects/expression.hpp"

#if defined(Py_PYTHON_H) || defined(PYBIND11_VERSION_MAJOR)
#error "a public header includes Python.h or pybind11"
#endif
