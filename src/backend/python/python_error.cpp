/*
 * Carries errors across the C++/Python border in both directions. Going out of Python, the pending
 * exception is fetched and normalised, then either the C++ error it carries is rethrown or its MRO
 * picks a C++ type that shares a State with the exception object. Going in, the C++ type picks a
 * Python class, and the instance gets a capsule holding the C++ error, so a round trip ends with
 * the error it began with. init_errors must run first, because both directions read the classes it
 * creates. The str conversions used on the way are here too.
 */
#include "backend/python/python_error.hpp"

#include <Python.h>

#include <atomic>
#include <map>
#include <string>
#include <unordered_map>

#include "backend/core/string_hash.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::python {

// Shared by the copies of one error through a shared_ptr, so a traceback formatted through one
// copy serves them all.
struct PythonErrorInfo::State {
  State(PyRef exc, std::string type, std::string text)
      : exception(std::move(exc)), type_name(std::move(type)), message(std::move(text)) {}
  ~State() { delete traceback.load(); }
  PyRef exception;
  std::string type_name;
  std::string message;
  // Null until the first traceback() call. Once set it is not replaced before the State dies, so
  // the string can be read without a lock.
  std::atomic<std::string*> traceback{nullptr};
};

namespace {

using State = PythonErrorInfo::State;

// Where a C++ error that is raised into Python keeps itself, so that it comes
// back out unchanged when Python lets it through.
constexpr const char* kCarrierAttribute = "__vx_error__";
// The capsule's name doubles as its type check: creation, validation and reading must all use this
// same text, or the pointer is refused.
constexpr const char* kCarrierName = "vx.error";

// Created at start-up and kept for the life of the process.
PyObject* g_cancelled_class = nullptr;
// A borrowed pointer, kept valid by the module reference that init_errors holds on to.
PyObject* g_builtins = nullptr;                        // builtins.__dict__
std::map<std::string, PyObject*>* g_kind_classes = nullptr;  // only touched under the GIL

// Each instantiation is a plain function with the same signature, which lets the table below
// choose a C++ exception type at run time.
template <class E>
[[noreturn]] void throw_as(const std::string& message, std::shared_ptr<State> state) {
  throw PythonException<E>(message, std::move(state));
}

// python_class is the address of the PyExc_ variable, and the class is read through it at lookup
// time.
struct KindEntry {
  PyObject* const* python_class;
  void (*thrower)(const std::string&, std::shared_ptr<State>);
};

// Python's classes with a C++ counterpart. The first class along the
// exception's MRO that appears here decides.
const KindEntry kKinds[] = {
    {&PyExc_ValueError, throw_as<vx::ValueError>},
    {&PyExc_TypeError, throw_as<vx::TypeError>},
    {&PyExc_KeyError, throw_as<vx::KeyError>},
    {&PyExc_IndexError, throw_as<vx::IndexError>},
    {&PyExc_LookupError, throw_as<vx::LookupError>},
    {&PyExc_ZeroDivisionError, throw_as<vx::ZeroDivisionError>},
    {&PyExc_OverflowError, throw_as<vx::OverflowError>},
    {&PyExc_ArithmeticError, throw_as<vx::ArithmeticError>},
    {&PyExc_AttributeError, throw_as<vx::AttributeError>},
    {&PyExc_NameError, throw_as<vx::NameError>},
    {&PyExc_NotImplementedError, throw_as<vx::NotImplementedError>},
    {&PyExc_RecursionError, throw_as<vx::RecursionError>},
    {&PyExc_RuntimeError, throw_as<vx::RuntimeError>},
    {&PyExc_FileNotFoundError, throw_as<vx::FileNotFound>},
    {&PyExc_FileExistsError, throw_as<vx::FileExists>},
    {&PyExc_PermissionError, throw_as<vx::PermissionError>},
    {&PyExc_TimeoutError, throw_as<vx::TimeoutError>},
    {&PyExc_OSError, throw_as<vx::OSError>},
};

constexpr const char* kOutOfMemory = "out of memory: a value was too large for the memory there was to hold it";

// str() may run a user class's __str__, which can itself raise. That second exception is cleared,
// so the first one still gets reported.
std::string text_or_placeholder(PyObject* object) {
  PyObject* text = PyObject_Str(object);
  if (text == nullptr) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return utf8_of(py::reinterpret_steal<py::object>(text));
}

std::string type_name_of(PyTypeObject* type) {
  PyObject* name = PyType_GetName(type);
  if (name == nullptr) {
    PyErr_Clear();
    // tp_name may include the module path, unlike the bare name returned above.
    return type->tp_name;
  }
  return utf8_of(py::reinterpret_steal<py::object>(name));
}

// Python runs this when the capsule's last reference goes, which frees the heap copy made in
// raise_carrying.
void drop_carried_error(PyObject* capsule) {
  delete static_cast<std::exception_ptr*>(PyCapsule_GetPointer(capsule, kCarrierName));
}

// The nearest of our base kinds, for a kind that Python does not have.
PyObject* base_class_for(const vx::Error& e) {
  // dynamic_cast also accepts classes derived from the one tested, so order matters: KeyError and
  // IndexError come before LookupError, and FileNotFound before OSError.
  if (dynamic_cast<const vx::KeyError*>(&e) != nullptr) return PyExc_KeyError;
  if (dynamic_cast<const vx::IndexError*>(&e) != nullptr) return PyExc_IndexError;
  if (dynamic_cast<const vx::LookupError*>(&e) != nullptr) return PyExc_LookupError;
  if (dynamic_cast<const vx::ZeroDivisionError*>(&e) != nullptr) return PyExc_ZeroDivisionError;
  if (dynamic_cast<const vx::OverflowError*>(&e) != nullptr) return PyExc_OverflowError;
  if (dynamic_cast<const vx::ArithmeticError*>(&e) != nullptr) return PyExc_ArithmeticError;
  if (dynamic_cast<const vx::NotImplementedError*>(&e) != nullptr) return PyExc_NotImplementedError;
  if (dynamic_cast<const vx::RecursionError*>(&e) != nullptr) return PyExc_RecursionError;
  if (dynamic_cast<const vx::RuntimeError*>(&e) != nullptr) return PyExc_RuntimeError;
  if (dynamic_cast<const vx::FileNotFound*>(&e) != nullptr) return PyExc_FileNotFoundError;
  if (dynamic_cast<const vx::FileExists*>(&e) != nullptr) return PyExc_FileExistsError;
  if (dynamic_cast<const vx::PermissionError*>(&e) != nullptr) return PyExc_PermissionError;
  if (dynamic_cast<const vx::TimeoutError*>(&e) != nullptr) return PyExc_TimeoutError;
  if (dynamic_cast<const vx::OSError*>(&e) != nullptr) return PyExc_OSError;
  if (dynamic_cast<const vx::ValueError*>(&e) != nullptr) return PyExc_ValueError;
  if (dynamic_cast<const vx::TypeError*>(&e) != nullptr) return PyExc_TypeError;
  if (dynamic_cast<const vx::AttributeError*>(&e) != nullptr) return PyExc_AttributeError;
  if (dynamic_cast<const vx::NameError*>(&e) != nullptr) return PyExc_NameError;
  return PyExc_Exception;
}

// The Python class an error of ours is raised as: Python's own class of
// that name when there is one (ValueError, KeyError, ...), else a class
// vexilon.<kind> under the nearest base (NotFound, PathNotFoundError), made
// once per kind.
PyObject* python_class_for(const vx::Error& e) {
  // These two are matched by C++ type, so they get Python's file classes whatever text kind()
  // gives.
  if (dynamic_cast<const vx::FileNotFound*>(&e) != nullptr) return PyExc_FileNotFoundError;
  if (dynamic_cast<const vx::FileExists*>(&e) != nullptr) return PyExc_FileExistsError;
  const std::string kind = e.kind();
  PyObject* builtin = PyDict_GetItemString(g_builtins, kind.c_str());
  // A kind may share its name with a built-in that is no exception, hence the class check.
  // "ValueError" is found here, while "NotFound" goes on to become vexilon.NotFound. The pointers
  // returned from this function are borrowed; callers must not release them.
  if (builtin != nullptr && PyExceptionClass_Check(builtin)) return builtin;
  if (auto found = g_kind_classes->find(kind); found != g_kind_classes->end()) return found->second;
  const std::string qualified = "vexilon." + kind;
  PyObject* made = PyErr_NewException(qualified.c_str(), base_class_for(e), nullptr);
  if (made == nullptr) {
    PyErr_Clear();
    // Without a class of its own the error is still raised, under its nearest base.
    return base_class_for(e);
  }
  // Making the class may have run Python code (a collection), so another
  // thread may have made it meanwhile; keep the first.
  auto [it, inserted] = g_kind_classes->emplace(kind, made);
  if (!inserted) Py_DECREF(made);
  return it->second;
}

// Needs the GIL, and leaves the error indicator set on return. The exception is built as an
// instance first, because the capsule has to be attached to an object before that object is
// raised.
void raise_carrying(PyObject* python_class, const char* message, const std::exception_ptr& error) {
  py::str text = text_of(message);
  PyObject* instance = PyObject_CallOneArg(python_class, text.ptr());
  if (instance == nullptr) return;  // the failure to build it is the error then
  auto* carried = new std::exception_ptr(error);
  PyObject* capsule = PyCapsule_New(carried, kCarrierName, drop_carried_error);
  if (capsule == nullptr) {
    // No capsule took ownership, so its destructor will not free the copy.
    delete carried;
    PyErr_Clear();
  } else {
    // If the attribute cannot be set, the exception is raised without its C++ error and is later
    // converted by its class. Dropping our reference below then frees the capsule and the copy in
    // it.
    if (PyObject_SetAttrString(instance, kCarrierAttribute, capsule) != 0) PyErr_Clear();
    Py_DECREF(capsule);
  }
  PyErr_SetObject(python_class, instance);
  Py_DECREF(instance);
}

// The C++ error an exception carries when it is one of ours passing through.
std::exception_ptr carried_error(PyObject* exc) {
  // Reads the instance's own dict instead of using getattr, so a user-defined __getattr__ does not
  // run during error handling.
  PyObject* dict = PyObject_GenericGetDict(exc, nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* capsule = PyDict_GetItemString(dict, kCarrierAttribute);
  std::exception_ptr result;
  if (capsule != nullptr && PyCapsule_IsValid(capsule, kCarrierName)) {
    // The exception_ptr is copied, so the C++ error stays alive after the capsule is gone.
    result = *static_cast<std::exception_ptr*>(PyCapsule_GetPointer(capsule, kCarrierName));
  }
  Py_DECREF(dict);
  return result;
}

}  // namespace

const std::string& PythonErrorInfo::python_type() const noexcept { return state_->type_name; }

const PyRef& PythonErrorInfo::exception() const noexcept { return state_->exception; }

std::string PythonErrorInfo::traceback() const {
  // Once the text exists, callers get it without taking the GIL.
  if (const std::string* done = state_->traceback.load(std::memory_order_acquire)) return *done;
  std::string text;
  {
    Gil gil;
    try {
      py::object format = py::module_::import("traceback").attr("format_exception");
      py::object lines = format(object_of(state_->exception));
      text = utf8_of(py::str("").attr("join")(lines));
    } catch (py::error_already_set&) {
      // The fallback when formatting raises has no frames, just a line such as "ValueError: bad
      // input".
      text = state_->type_name + ": " + state_->message + "\n";
    }
  }
  // Formatting runs Python code, which may let another thread format the same
  // error meanwhile; the first result is kept.
  auto* fresh = new std::string(std::move(text));
  std::string* expected = nullptr;
  // A failed exchange stores the winner's pointer in `expected`, so the loser frees its own text
  // and returns the winner's.
  if (!state_->traceback.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, size);
  PyErr_Clear();
  PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
  if (encoded == nullptr) {
    PyErr_Clear();
    return {};
  }
  std::string result(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
  Py_DECREF(encoded);
  return result;
}

py::str text_of(std::string_view utf8) {
  PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::str text_of_keeping_surrogates(std::string_view utf8) {
  const auto size = static_cast<Py_ssize_t>(utf8.size());
  // Three attempts, strictest first. The bytes ED A0 80 fail the strict one and decode to U+D800
  // in the second. A byte FF fails both, and then the whole text goes through text_of, which
  // replaces its surrogates as well.
  PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), size, nullptr);
  if (text == nullptr) {
    PyErr_Clear();
    text = PyUnicode_DecodeUTF8(utf8.data(), size, "surrogatepass");
  }
  if (text == nullptr) {
    PyErr_Clear();
    return text_of(utf8);
  }
  return py::reinterpret_steal<py::str>(text);
}

const py::object& kept_name(std::string_view utf8) {
  // Read and filled under the GIL only; never freed, as Python objects are
  // not released at process exit.
  static auto* names = new StringMap<py::object>();
  auto it = names->find(utf8);
  if (it == names->end()) {
    // Emptying the map here is what ends the life of references returned earlier. It happens when
    // a new name arrives while more than 10000 are held.
    if (names->size() > 10000) names->clear();
    py::object text = text_of(utf8);
    // Interning may swap the pointer for an equal str that Python already holds, so it is given
    // the address of the object's own pointer.
    PyUnicode_InternInPlace(&text.ptr());
    it = names->emplace(std::string(utf8), std::move(text)).first;
  }
  return it->second;
}

void throw_exception_object(py::handle exc) {
  // This comes first, so an error of ours that passed through Python keeps its C++ type and is not
  // rebuilt from its Python class.
  if (std::exception_ptr carried = carried_error(exc.ptr())) std::rethrow_exception(carried);
  auto* type = Py_TYPE(exc.ptr());
  std::string message = text_or_placeholder(exc.ptr());
  // Python raises MemoryError bare; a reader of the message needs its reason.
  if (message.empty() && PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError))) {
    message = kOutOfMemory;
  }
  // Cancellation leaves with its message alone, without a State, so python_error_info finds
  // nothing on it.
  if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(g_cancelled_class))) {
    throw vx::ExecutionCancelled(message);
  }
  auto state = std::make_shared<State>(PyRef::borrow(exc.ptr()), type_name_of(type), message);
  PyObject* mro = type->tp_mro;
  // The outer loop follows the MRO, so the nearest ancestor wins whatever the table's order.
  // ConnectionResetError goes past ConnectionError to OSError and leaves as vx::OSError. The
  // thrower does not return, so `state` is moved from at most once.
  for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    for (const KindEntry& entry : kKinds) {
      if (*entry.python_class == base) entry.thrower(message, std::move(state));
    }
  }
  throw PythonError(message, std::move(state));
}

void throw_python_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (type == nullptr) throw vx::RuntimeError("Python reported a failure without an exception.");
  // The fetched value may be null or mere constructor arguments; normalising makes it an instance.
  // The traceback is then attached to it, because the State keeps just the exception object and
  // traceback() formats from that.
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace != nullptr && value != nullptr) PyException_SetTraceback(value, trace);
  py::object exc = py::reinterpret_steal<py::object>(value);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  if (!exc) throw vx::RuntimeError("Python reported a failure without an exception.");
  throw_exception_object(exc);
}

void throw_python_error(py::error_already_set& e) {
  e.restore();
  throw_python_error();
}

void raise_in_python(std::exception_ptr error) noexcept {
  try {
    // Rethrowing is how the dynamic type is found. PythonErrorInfo must be caught before
    // vx::Error, since a PythonException is both and the later handler would wrap it in a new
    // exception instead of raising the original object.
    std::rethrow_exception(error);
  } catch (const PythonErrorInfo& e) {
    PyObject* exc = e.exception().get();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  } catch (const vx::ExecutionCancelled& e) {
    raise_carrying(g_cancelled_class, e.what(), error);
  } catch (const vx::Error& e) {
    raise_carrying(python_class_for(e), e.what(), error);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    // pybind11's own exceptions, such as py::value_error, know which Python class to set.
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_carrying(PyExc_RuntimeError, e.what(), error);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown C++ error.");
  }
}

namespace detail {

// Call with the GIL held, once, before any error is translated.
void init_errors() {
  g_cancelled_class = PyErr_NewExceptionWithDoc(
      "vexilon.ExecutionCancelled",
      "The run was stopped. Derived from BaseException so that `except Exception` lets it through.",
      PyExc_BaseException, nullptr);
  if (g_cancelled_class == nullptr) throw_python_error();
  PyObject* builtins = PyImport_ImportModule("builtins");
  if (builtins == nullptr) throw_python_error();
  g_builtins = PyModule_GetDict(builtins);  // the module is never unloaded
  g_kind_classes = new std::map<std::string, PyObject*>();
  // pybind11 calls this for C++ exceptions that leave a bound function, so they get the same
  // mapping as those passed to raise_in_python directly.
  py::register_exception_translator([](std::exception_ptr error) {
    if (error) raise_in_python(error);
  });
}

}  // namespace detail
}  // namespace vx::python
