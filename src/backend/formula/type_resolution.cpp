/*
 * Finds the Python types a callable returns and accepts by asking its type hints, signature and
 * docstring and a stub of the built-ins. For a return type the first source with an answer ends
 * the search; for arguments the sources are laid over one another and later ones win. The
 * constructor indexes the stub's functions by class and name, and identify turns a live callable
 * into such a key. Results are remembered per callable. An ordinary exception in one source only
 * means that the next is tried.
 */
#include "backend/formula/type_resolution.hpp"

#include <fstream>
#include <sstream>

#include <pybind11/eval.h>

#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "settings/settings.hpp"

namespace vx::formula {
namespace {

namespace py = pybind11;
using python::object_of;
using python::ref_of;

py::object module(const char* name) { return py::module_::import(name); }

// An ordinary failure of one source: anything of the Exception family. A
// KeyboardInterrupt or SystemExit is not one of them and goes on.
bool is_ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// finalize_py replaces a type found among these keys by its value, so a return type of
// typing.SupportsIndex is reported as int.
py::object protocol_map() {
  py::dict map;
  map[module("typing").attr("SupportsIndex")] = py::module_::import("builtins").attr("int");
  return map;
}

// Reduces an annotation to the type behind it: list[int] has the origin list and becomes list,
// while int has no origin and stays int. None and unresolved text pass through in the same way.
py::object finalize_py(py::handle out) {
  py::object origin = module("typing").attr("get_origin")(out);
  py::object result = py::bool_(origin) ? origin : py::reinterpret_borrow<py::object>(out);
  py::dict map = protocol_map();
  // A dict lookup, so an unhashable result fails here as the caller expects.
  PyObject* found = PyDict_GetItemWithError(map.ptr(), result.ptr());
  // The lookup gives a borrowed reference, and null both for a missing key and for a failure; only
  // PyErr_Occurred tells the two apart.
  if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  return result;
}

// None stands for a stub that cannot be opened or parsed. The constructor then leaves the index
// empty and the other sources still answer.
py::object read_stub(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return py::none();
    std::ostringstream text;
    text << in.rdbuf();
    return module("ast").attr("parse")(python::text_of(text.str()), python::text_of(path.filename().string()));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  }
}

// eval(text, {"__builtins__": {}}, locals): names resolve only through
// `locals`, which is a copy so that an assignment expression in a docstring
// cannot change the caller's table.
py::object eval_docstring_text(py::handle text, py::handle locals) {
  py::dict globals;
  // eval adds the real built-ins to a globals dict that lacks this key, so the empty dict has to
  // be in place before the call.
  globals["__builtins__"] = py::dict();
  py::dict scope = py::dict(py::reinterpret_borrow<py::object>(locals));
  return py::module_::import("builtins").attr("eval")(text, globals, scope);
}

}  // namespace

PyRef finalize(const PyRef& out) {
  return python::translate_errors([&] { return ref_of(finalize_py(out ? object_of(out) : py::none())); });
}

TypeResolver::TypeResolver(PyRef safe_builtins, const std::filesystem::path& stub)
    : safe_builtins_(std::move(safe_builtins)) {
  python::translate_errors([&] {
    cache_return_ = ref_of(py::dict());
    cache_args_ = ref_of(py::dict());
    py::dict ns;
    for (auto [k, v] : py::module_::import("builtins").attr("__dict__").cast<py::dict>()) ns[k] = v;
    // Copied after builtins, so typing's entry wins where both define a name.
    for (auto [k, v] : module("typing").attr("__dict__").cast<py::dict>()) ns[k] = v;
    stub_namespace_ = ref_of(ns);

    py::object tree = read_stub(stub);
    if (tree.is_none()) return 0;
    py::object ast = module("ast");
    py::object class_def = ast.attr("ClassDef");
    py::object function_def = ast.attr("FunctionDef");
    auto is = [](py::handle node, py::handle cls) { return PyObject_IsInstance(node.ptr(), cls.ptr()) == 1; };
    // Only direct children of the module and of its classes are indexed; a def inside an if block
    // is not. When a name is defined repeatedly, as overloads are, the last definition replaces
    // the earlier ones.
    for (py::handle statement : tree.attr("body")) {
      if (is(statement, class_def)) {
        const std::string class_name = python::utf8_of(statement.attr("name"));
        for (py::handle inner : statement.attr("body")) {
          if (!is(inner, function_def)) continue;
          std::string name = python::utf8_of(inner.attr("name"));
          if (!name.empty()) stub_index_[{class_name, name}] = ref_of(inner);
        }
      } else if (is(statement, function_def)) {
        std::string name = python::utf8_of(statement.attr("name"));
        if (!name.empty()) stub_index_[{std::nullopt, name}] = ref_of(statement);
      }
    }
    return 0;
  });
}

TypeResolver::~TypeResolver() {
  // The references are released under the GIL by PyRef itself.
}

// Yields the class and the name that make up a stub key, either of them null when unknown:
// str.upper gives str and "upper", len gives no class and "len".
std::pair<PyRef, PyRef> TypeResolver::identify(const PyRef& f) {
  return python::translate_errors([&]() -> std::pair<PyRef, PyRef> {
    py::object fn = object_of(f);
    py::object inspect = module("inspect");
    if (py::bool_(inspect.attr("ismethoddescriptor")(fn))) {
      return {ref_of(fn.attr("__objclass__")), ref_of(fn.attr("__name__"))};
    }
    if (py::bool_(inspect.attr("isbuiltin")(fn))) return {PyRef(), ref_of(fn.attr("__name__"))};
    if (py::bool_(inspect.attr("ismethod")(fn))) {
      return {ref_of(py::type::handle_of(fn.attr("__self__"))), ref_of(fn.attr("__name__"))};
    }
    if (py::bool_(inspect.attr("isfunction")(fn))) {
      // For the qualified name "A.f" the first piece, "A", is looked up in the function's module.
      // If the module has no such attribute, the default None becomes a null class and the key has
      // the name alone.
      py::list parts = fn.attr("__qualname__").attr("split")(".");
      if (py::len(parts) > 1) {
        py::object mod = inspect.attr("getmodule")(fn);
        py::object cls = py::getattr(mod, parts[0], py::none());
        return {cls.is_none() ? PyRef() : ref_of(cls), ref_of(fn.attr("__name__"))};
      }
      return {PyRef(), ref_of(fn.attr("__name__"))};
    }
    py::object name = py::getattr(fn, "__name__", py::none());
    return {PyRef(), name.is_none() ? PyRef() : ref_of(name)};
  });
}

PyRef TypeResolver::stub_node(const StubKey& key) const {
  auto it = stub_index_.find(key);
  return it == stub_index_.end() ? PyRef() : it->second;
}

// The key takes the class's __name__ without its module, so a user's own class named str finds the
// built-in's methods.
PyRef TypeResolver::stub_node(const PyRef& f) const {
  auto [cls, name] = identify(f);
  if (!name) return PyRef();
  return python::translate_errors([&, &cls = cls, &name = name] {
    std::optional<std::string> class_name;
    if (cls) class_name = python::utf8_of(py::str(object_of(cls).attr("__name__")));
    return stub_node(StubKey{class_name, python::utf8_of(py::str(object_of(name)))});
  });
}

// A null result is stored as None, which get_return_type reads back as unresolved.
PyRef TypeResolver::finalize_and_cache(const PyRef& out, const PyRef& f) {
  PyRef result = finalize(out);
  python::translate_errors([&] {
    object_of(cache_return_)[object_of(f)] = result ? object_of(result) : py::none();
    return 0;
  });
  return result;
}

// Null means unresolved. The callable itself is the cache key, so it must be hashable. The caller
// holds the GIL, since Python objects are created here from the first lines on.
PyRef TypeResolver::get_return_type(const PyRef& f) {
  py::object fn = object_of(f);
  py::dict cache = object_of(cache_return_);
  py::object inspect = module("inspect");
  auto from_cache = [](py::handle value) { return value.is_none() ? PyRef() : ref_of(value); };

  // 1-2: a class answers itself; then the cache.
  bool is_class = python::translate_errors([&] { return py::bool_(inspect.attr("isclass")(fn)).cast<bool>(); });
  if (is_class) {
    python::translate_errors([&] { cache[fn] = fn; return 0; });
    return f;
  }
  bool cached = python::translate_errors([&] { return cache.contains(fn); });
  // A stored None is a remembered failure and comes back as null without a new search.
  if (cached) return python::translate_errors([&] { return from_cache(cache[fn]); });

  // 3: resolved type hints.
  try {
    py::dict hints = module("typing").attr("get_type_hints")(fn);
    if (hints.contains("return")) {
      py::object ret = hints["return"];
      if (!ret.is_none()) {
        py::object fin = finalize_py(ret);
        cache[fn] = fin;
        return fin.is_none() ? PyRef() : ref_of(fin);
      }
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) python::throw_python_error(e);
  }
  // 4: the signature's return annotation, unresolved text included.
  try {
    py::object sig = inspect.attr("signature")(fn);
    py::object ann = sig.attr("return_annotation");
    // get_type_hints fails as a whole when one annotation names something unknown, but the
    // signature still has the raw annotations: for an unknown "Foo" the text "Foo" is cached and
    // returned. An annotation of None ends the search too, cached as None and returned as null.
    if (!ann.is(inspect.attr("Signature").attr("empty"))) {
      py::object fin = finalize_py(ann);
      cache[fn] = fin;
      return fin.is_none() ? PyRef() : ref_of(fin);
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) python::throw_python_error(e);
  }
  // 5: the built-ins stub.
  PyRef node = stub_node(f);
  if (node) {
    py::object returns = object_of(node).attr("returns");
    if (!returns.is_none()) {
      py::object text = python::translate_errors([&] { return module("ast").attr("unparse")(returns); });
      try {
        // The copy keeps anything the evaluation writes out of the shared namespace. An annotation
        // with a name found in neither builtins nor typing raises NameError, and the docstring is
        // tried next.
        py::dict ns = py::dict(object_of(stub_namespace_));
        py::object value = py::module_::import("builtins").attr("eval")(text, ns, ns);
        py::object fin = finalize_py(value);
        cache[fn] = fin;
        return fin.is_none() ? PyRef() : ref_of(fin);
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) python::throw_python_error(e);
      }
    }
  }
  // 6: ":rtype:" or else ":return:" of the docstring.
  try {
    py::object doc = py::getattr(fn, "__doc__", py::none());
    if (py::isinstance<py::str>(doc) && py::len(doc) > 0) {
      py::object re = module("re");
      py::object match = re.attr("search")(":rtype:\\s+(.+)", doc);
      if (match.is_none()) match = re.attr("search")(":return:\\s+(.+)", doc);
      if (!match.is_none()) {
        py::object text = match.attr("group")(1).attr("strip")();
        // Only the part before the bracket is evaluated: "dict[str, int]" becomes "dict", so the
        // names inside need not resolve. Prose after ":return:" that does not evaluate raises, and
        // the search ends unresolved.
        if (py::bool_(text.attr("__contains__")("["))) text = text.attr("split")("[")[py::int_(0)];
        py::object value = eval_docstring_text(text, object_of(safe_builtins_));
        py::object fin = finalize_py(value);
        cache[fn] = fin;
        return fin.is_none() ? PyRef() : ref_of(fin);
      }
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) python::throw_python_error(e);
  }
  // 7: unresolved, and remembered as such.
  python::translate_errors([&] { cache[fn] = py::none(); return 0; });
  return PyRef();
}

// Maps parameter names to types; a name declared twice keeps its last declaration. Entries of
// additional_namespace win over safe_builtins_, and the merge goes into a new dict so that the
// member stays unchanged.
PyRef TypeResolver::resolve_docstring_type(const std::string& docstring, const PyRef& additional_namespace) {
  return python::translate_errors([&] {
    py::object locals = object_of(safe_builtins_);
    if (additional_namespace && py::len(object_of(additional_namespace)) > 0) {
      py::dict merged = py::dict(locals);
      for (auto [k, v] : object_of(additional_namespace).cast<py::dict>()) merged[k] = v;
      locals = merged;
    }
    py::dict result;
    py::object matches = module("re").attr("finditer")(":type\\s+(\\w+):\\s+(.+)", python::text_of(docstring));
    for (py::handle m : matches) {
      py::object name = m.attr("group")(1);
      std::string text = python::utf8_of(m.attr("group")(2).attr("strip")());
      // The prefix has nine characters and the closing bracket one, hence 9 and 10:
      // "Optional[list[int]]" has 19, so the nine of "list[int]" remain, which the next step cuts
      // to "list".
      if (text.starts_with("Optional[") && text.ends_with("]")) text = text.substr(9, text.size() - 10);
      if (auto bracket = text.find('['); bracket != std::string::npos) text.resize(bracket);
      py::object value;
      try {
        value = eval_docstring_text(python::text_of(text), locals);
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // Text that does not evaluate is kept as a string, so an unknown class still shows by
        // name; a failing ":rtype:" counts as no answer instead.
        value = python::text_of(text);
      }
      result[name] = finalize_py(value);
    }
    return ref_of(result);
  });
}

// A callable whose signature cannot be read makes this raise, whereas get_argument_types carries
// on with its other sources. Star parameters are listed without their asterisks.
std::vector<std::string> TypeResolver::get_argument_names(const PyRef& f) {
  return python::translate_errors([&] {
    std::vector<std::string> names;
    py::object sig = module("inspect").attr("signature")(object_of(f));
    for (py::handle name : sig.attr("parameters")) names.push_back(python::utf8_of(name));
    return names;
  });
}

// Builds a dict from parameter name to type, with None where nothing is known. The signature must
// come first, because hints and docstring may only fill names it has entered; the stub may also
// add names.
PyRef TypeResolver::get_argument_types(const PyRef& f) {
  py::object fn = object_of(f);
  py::dict cache = object_of(cache_args_);
  if (python::translate_errors([&] { return cache.contains(fn); })) {
    return python::translate_errors([&] { return ref_of(cache[fn]); });
  }
  py::object inspect = module("inspect");
  py::dict types;
  std::optional<std::string> star_args, star_kwargs;
  bool accepts_var_keyword = false;
  // An unset optional equals no string, so nothing is filtered when there are no star parameters.
  // For f(a: int, *args: int) the result has int for a and None for args, as the later sources
  // skip star names.
  auto is_star = [&](const std::string& name) { return name == star_args || name == star_kwargs; };

  // Signature: every parameter, None for now.
  try {
    py::object params = inspect.attr("signature")(fn).attr("parameters");
    py::object parameter = inspect.attr("Parameter");
    for (py::handle p : params.attr("values")()) {
      std::string name = python::utf8_of(p.attr("name"));
      if (name == "self" || name == "cls") continue;
      types[python::text_of(name)] = py::none();
      py::object kind = p.attr("kind");
      if (kind.equal(parameter.attr("VAR_POSITIONAL"))) star_args = name;
      if (kind.equal(parameter.attr("VAR_KEYWORD"))) {
        star_kwargs = name;
        accepts_var_keyword = true;
      }
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) python::throw_python_error(e);
  }
  // Type hints, as given (not finalized).
  try {
    py::dict hints = module("typing").attr("get_type_hints")(fn);
    for (auto [k, hint] : hints) {
      std::string name = python::utf8_of(py::str(k));
      if (is_star(name)) continue;
      if (name != "return" && types.contains(k)) types[k] = hint;
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) python::throw_python_error(e);
  }
  // Docstring declarations override hints.
  py::object doc = python::translate_errors([&] { return py::getattr(fn, "__doc__", py::none()); });
  if (py::isinstance<py::str>(doc) && py::len(doc) > 0) {
    PyRef declared = resolve_docstring_type(python::utf8_of(doc));
    python::translate_errors([&] {
      for (auto [k, v] : object_of(declared).cast<py::dict>()) {
        if (is_star(python::utf8_of(py::str(k)))) continue;
        if (types.contains(k)) types[k] = v;
      }
      return 0;
    });
  }
  // The stub has the last word for built-ins (and for anything that shares
  // a built-in's name).
  auto [cls, name_part] = identify(f);
  PyRef node = stub_node(f);
  python::translate_errors([&, &name_part = name_part] {
    py::object ast = module("ast");
    // The index holds functions only, so the name of a class serves as the class part of the key:
    // for dict, its __new__ is tried and then its __init__. Only the ** flag is taken from them,
    // not the argument types.
    if (py::bool_(inspect.attr("isclass")(fn)) && name_part) {
      const std::string class_name = python::utf8_of(py::str(object_of(name_part)));
      for (const char* method : {"__new__", "__init__"}) {
        PyRef m = stub_node(StubKey{class_name, method});
        if (m && !object_of(m).attr("args").attr("kwarg").is_none()) {
          accepts_var_keyword = true;
          break;
        }
      }
    }
    if (!node) return 0;
    py::object args = object_of(node).attr("args");
    if (!args.attr("kwarg").is_none()) accepts_var_keyword = true;
    for (const char* group : {"posonlyargs", "args", "kwonlyargs"}) {
      for (py::handle a : args.attr(group)) {
        std::string arg = python::utf8_of(a.attr("arg"));
        if (arg == "self" || arg == "cls" || is_star(arg)) continue;
        // Without an annotation in the stub, the type found earlier stays.
        if (a.attr("annotation").is_none()) continue;
        py::object text = ast.attr("unparse")(a.attr("annotation"));
        py::object value = py::none();
        try {
          py::dict ns = py::dict(object_of(stub_namespace_));
          value = py::module_::import("builtins").attr("eval")(text, ns, ns);
        } catch (py::error_already_set& e) {
          if (!is_ordinary(e)) throw;
          value = py::none();
        }
        // There is no check for an existing key: a built-in without a readable signature arrives
        // with an empty dict and gets its parameters here. An annotation that does not evaluate is
        // stored as None.
        types[python::text_of(arg)] = finalize_py(value);
      }
    }
    return 0;
  });
  python::translate_errors([&] {
    // The flag shares the dict with the parameters, so code that walks the entries has to tell
    // this key apart. Without a ** parameter it is absent, not False.
    if (accepts_var_keyword) types["__var_keyword__"] = py::bool_(true);
    // Stored last, so an error passed on from an earlier step leaves no half-built entry in the
    // cache.
    cache[fn] = types;
    return 0;
  });
  return ref_of(types);
}

std::filesystem::path default_builtins_stub() {
  // The file need not exist: read_stub answers None for it and types are resolved without the
  // stub.
  return settings().APP_DIR / "resources" / "typeshed" / "builtins.pyi";
}

}  // namespace vx::formula
