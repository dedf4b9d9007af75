#pragma once
// The pybind11 side of the Python host, for the few modules that work with
// Python objects directly (formula evaluation, the function library, script
// actions). Everything else goes through the pybind11-free headers:
// py_ref.hpp, gil.hpp, conversion.hpp, call.hpp, restricted_exec.hpp.
//
// Every function here expects the caller to hold the GIL (vx::python::Gil).
#include <exception>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "backend/core/value.hpp"
#include "backend/python/py_ref.hpp"

namespace vx::python {

namespace py = pybind11;

[[nodiscard]] inline py::object object_of(const PyRef& ref) { return py::reinterpret_borrow<py::object>(ref.get()); }
[[nodiscard]] inline py::object object_of(PyRef&& ref) { return py::reinterpret_steal<py::object>(ref.release()); }
[[nodiscard]] inline PyRef ref_of(py::object object) { return PyRef::steal(object.release().ptr()); }
[[nodiscard]] inline PyRef ref_of(py::handle object) { return PyRef::borrow(object.ptr()); }

// Throws the C++ error for the exception in Python's error indicator (and
// clears it). Called right after a Python C API call reported failure.
[[noreturn]] void throw_python_error();
// The same for an exception pybind11 already fetched.
[[noreturn]] void throw_python_error(py::error_already_set& e);
// The same for an exception object.
[[noreturn]] void throw_exception_object(py::handle exc);

// Sets Python's error indicator from a C++ exception: vx errors raise the
// Python class of their kind with their message, an error that came from
// Python raises its original exception object, vx::ExecutionCancelled
// raises vexilon.ExecutionCancelled (a BaseException, so `except Exception`
// does not swallow it). A C++ error that goes through Python unchanged comes
// back out as itself.
void raise_in_python(std::exception_ptr error) noexcept;

// Runs `work`, turning pybind11's error_already_set into our errors.
template <class Work>
decltype(auto) translate_errors(Work&& work) {
  try {
    return work();
  } catch (py::error_already_set& e) {
    throw_python_error(e);
  }
}

// Text of a Python str, never failing: lone surrogates come out as
// backslash escapes.
[[nodiscard]] std::string utf8_of(py::handle text);
// A Python str from UTF-8 text; invalid bytes become U+FFFD.
[[nodiscard]] py::str text_of(std::string_view utf8);
// The same, but a lone surrogate encoded as UTF-8 would encode any other
// character (as a JSON document's "\ud800" escape arrives) stays that
// surrogate, as Python reads such text, so that what a value made of it
// cannot be is told instead of being changed to U+FFFD.
[[nodiscard]] py::str text_of_keeping_surrogates(std::string_view utf8);
// The same as an interned str that is made once per text and kept, for the
// few attribute and method names code reads on every record. The reference
// stays valid until the next call.
[[nodiscard]] const py::object& kept_name(std::string_view utf8);

// Conversions of conversion.hpp without the GIL handling.
[[nodiscard]] py::object to_py(const Value& value);
[[nodiscard]] Value from_py(py::handle object);

}  // namespace vx::python

namespace vx::python::detail {

// Start-up steps of each module, run once with the GIL held before any
// other thread can use Python.
void init_errors();
void init_conversions();

// Gives the calling thread a Python thread state that lasts until the
// thread ends (see gil.cpp). Python must be running.
void keep_thread_state();

// True once the process has begun to exit: references are no longer
// released then (see PyRef).
[[nodiscard]] bool process_exiting() noexcept;

}  // namespace vx::python::detail
