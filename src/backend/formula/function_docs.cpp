/*
 * Builds the documentation of the functions and methods a formula can call, as structured records
 * and as HTML. make_function_doc merges what Python's inspect module, the parsed docstring and the
 * type resolver know of one callable; build_function_docs applies it to the function files, the
 * Python functions and the methods of ten value classes. function_docs does this once per process
 * and keeps the lists, which function_docs_json serializes. A callable that cannot be documented
 * is logged and left out, whereas cancellation ends the whole build. Python objects are read
 * throughout, so the GIL must be held while docs are being made.
 */
#include "backend/formula/function_docs.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/formula/function_docs_docstring.hpp"
#include "backend/formula/function_files_library.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::formula {
namespace {

namespace py = pybind11;
using python::object_of;
using python::ref_of;
using python::utf8_of;

// Applied last in make_function_doc and looked up by the callable's own __name__, so an entry
// overrides the annotation, the docstring and the resolver alike: a callable whose own name is len
// is documented as returning int.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kKnownReturnTypes{{
    {"str", "str"},           {"bool", "bool"},         {"int", "int"},           {"float", "float"},
    {"abs", "float"},         {"pow", "float"},         {"round", "float"},       {"list", "list"},
    {"tuple", "tuple"},       {"dict", "dict"},         {"set", "set"},           {"len", "int"},
    {"isinstance", "bool"},   {"sorted", "iterable"},   {"reversed", "iterable"}, {"enumerate", "iterable"},
    {"all", "bool"},          {"any", "bool"},          {"filter", "iterable"},   {"map", "iterable"},
    {"next", "Any"},          {"iter", "iterable"},     {"datetime", "datetime"}, {"date", "date"},
    {"time", "time"},         {"timedelta", "timedelta"},
}};

// The value classes of the data-type registry, by the Python class that
// holds such values.
struct ClassEntry {
  const char* module;
  const char* cls;
  ValueClass value_class;
};
// Classes are compared by identity, so the order carries no meaning: bool is a subclass of int in
// Python, yet only matches its own entry.
constexpr std::array<ClassEntry, 13> kValueClasses{{{"builtins", "bool", ValueClass::Boolean},
                                                    {"builtins", "int", ValueClass::Integer},
                                                    {"builtins", "float", ValueClass::Float},
                                                    {"decimal", "Decimal", ValueClass::Decimal},
                                                    {"builtins", "str", ValueClass::String},
                                                    {"builtins", "bytes", ValueClass::Bytes},
                                                    {"datetime", "datetime", ValueClass::DateTime},
                                                    {"datetime", "date", ValueClass::Date},
                                                    {"datetime", "time", ValueClass::Time},
                                                    {"datetime", "timedelta", ValueClass::Duration},
                                                    {"builtins", "list", ValueClass::List},
                                                    {"builtins", "tuple", ValueClass::Tuple},
                                                    {"builtins", "dict", ValueClass::Map}}};

bool truthy(py::handle h) { return PyObject_IsTrue(h.ptr()) == 1; }

// The value itself for None, text, int, float and bool; else its repr.
Value serialize_default(py::handle value) {
  // Python's bool is a subclass of int, so True and False pass the int test and keep their value.
  // A Decimal or a list matches none of these and is stored as its repr text.
  if (value.is_none() || py::isinstance<py::str>(value) || py::isinstance<py::int_>(value) ||
      py::isinstance<py::float_>(value)) {
    return python::from_py(value);
  }
  return Value(utf8_of(py::repr(value)));
}

// Text form in headers: None, True/False, text without quotes.
std::string text_form(const std::optional<std::string>& s) { return s ? *s : "None"; }

// Docstrings are the function author's text, shown in the application's
// pages: only the markup we build around them is markup.
std::string escape_html(std::string_view text) {
  // Works from the source text in a single pass, so the ampersands of the entities it writes are
  // not escaped again. Going byte by byte does not harm UTF-8, as the five characters are ASCII
  // and never occur inside a longer sequence.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// A class gives its bare name, such as int, where str() would give the longer "class 'int'" form.
// Objects without a __name__, or with None there, fall back to their text.
std::string own_name_or_text(py::handle t) {
  py::object name = py::getattr(t, "__name__", py::none());
  if (!name.is_none()) return utf8_of(py::str(name));
  return utf8_of(py::str(t));
}

void convert_inline_code(std::string& text) {
  while (true) {
    // Replaced markers no longer match, so searching from the start again finds the next pair and
    // the loop comes to an end.
    std::size_t open = text.find("``");
    if (open == std::string::npos) return;
    text.replace(open, 2, "<code>");
    std::size_t close = text.find("``");
    if (close == std::string::npos) return;
    text.replace(close, 2, "</code>");
  }
}

}  // namespace

std::optional<std::string> data_type_name_of_class(const PyRef& cls) {
  python::Gil gil;
  std::optional<ValueClass> value_class = python::translate_errors([&]() -> std::optional<ValueClass> {
    py::handle c = object_of(cls);
    for (const auto& entry : kValueClasses) {
      // Identity rather than issubclass: a subclass of a listed class is not given its parent's
      // data type.
      if (c.is(py::module_::import(entry.module).attr(entry.cls))) return entry.value_class;
    }
    return std::nullopt;
  });
  // A Python class the registry does not know has no data type.
  if (!value_class) return std::nullopt;
  try {
    // A class in the table may still have no data type registered for it; the ValueError then
    // gives the same empty answer as an unknown class.
    return std::string(DataTypes::fetch_by_class(value_class)->name());
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

std::optional<std::string> data_type_name_of_name(const std::string& name) {
  try {
    // The lookup signals an unknown name by ValueError, turned here into an empty result so that
    // callers can fall back to the name itself.
    return std::string(DataTypes::fetch_by_name(name)->name());
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

std::string ArgDoc::header_str() const {
  // Variable arguments show just their starred name, without type or default. An ordinary argument
  // x of type int with default 5 reads as "x: int = 5", the name being wrapped in code markup. The
  // result is finished HTML: each inserted text is escaped here.
  if (is_args) return "*" + escape_html(name);
  if (is_kwargs) return "**" + escape_html(name);
  std::string out = "<code>" + escape_html(name) + "</code>: " + escape_html(text_form(type));
  if (default_exists) out += " = " + escape_html(py_str(default_value));
  return out;
}

Value ArgDoc::to_value() const { return model::to_value(*this); }

const model::SchemaBase& ArgDoc::model_schema() {
  using C = ArgDoc;
  // The argument's type_cls is left out of the schema, so to_value carries only the type's text;
  // FunctionDoc::obj is what adds the class, as a string.
  static const auto& schema = model::Schema<C>::define("ArgDoc")
                                  .field("name", &C::name).required()
                                  .field("description", &C::description).required()
                                  .field("type", &C::type).required()
                                  .field("default", &C::default_value).required()
                                  .field("default_exists", &C::default_exists).required()
                                  .field("is_args", &C::is_args).required()
                                  .field("is_kwargs", &C::is_kwargs).required();
  return schema;
}

std::string FunctionDoc::header() const {
  std::string out = escape_html(text_form(name)) + "(<span style='font-size: 0.8rem;'>";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Arguments come from header_str already escaped and must not be escaped again. An empty or
    // absent return type drops the arrow as well.
    if (i) out += ", ";
    out += arguments[i].header_str();
  }
  out += "</span>)";
  if (return_type && !return_type->empty()) out += " -> " + escape_html(*return_type);
  return out;
}

std::string FunctionDoc::doc_html() const {
  // Each section is written only when it has content, so a function without arguments gets no
  // empty list. The name heading is always there, reading None when no name is set.
  std::string out = "<h5>" + escape_html(text_form(name)) + "</h5>";
  if (description && !description->empty()) out += "<p>" + escape_html(*description) + "</p>";
  if (!arguments.empty()) {
    out += "<h6>Arguments</h6><ul>";
    for (const auto& a : arguments) {
      // header_str returns markup with its own pieces escaped; escaping it a second time would
      // show the tags as text. The description is raw and needs it.
      out += "<li>" + a.header_str() + " - " + escape_html(text_form(a.description)) + "</li>";
    }
    out += "</ul>";
  }
  if (return_description && !return_description->empty()) {
    out += "<h6>Returns</h6><p>" + escape_html(*return_description) + "</p>";
  }
  return out;
}

Value FunctionDoc::to_value() const { return model::to_value(*this); }

const model::SchemaBase& FunctionDoc::model_schema() {
  using C = FunctionDoc;
  // The callable itself is not a field, so a serialized doc does not depend on a live Python
  // object. doc_html is computed from the other fields on serialization, not stored.
  static const auto& schema = model::Schema<C>::define("FunctionDoc")
                                  .field("custom", &C::custom).required()
                                  .field("class_name", &C::class_name).required()
                                  .field("name", &C::name).required()
                                  .field("description", &C::description).required()
                                  .field("arguments", &C::arguments).required()
                                  .field("return_description", &C::return_description).required()
                                  .field("return_type", &C::return_type).required()
                                  .computed<std::string>("doc_html", [](const C& d) { return Value(d.doc_html()); });
  return schema;
}

// A fuller form of the arguments than to_value gives, since it adds type_cls, but without the
// custom and class_name entries. Absent optional texts become null values, so each key is present
// in every result.
Value FunctionDoc::obj() const {
  Value out = Value::map();
  ValueMap& m = out.as_map();
  m.set("name", name ? Value(*name) : Value());
  m.set("description", description ? Value(*description) : Value());
  std::vector<Value> args;
  for (const auto& a : arguments) {
    Value v = Value::map();
    ValueMap& am = v.as_map();
    am.set("name", a.name);
    am.set("description", a.description ? Value(*a.description) : Value());
    Value type_cls;
    if (a.type_cls) {
      // Only turning the class into text needs Python, so the GIL is taken per argument that has
      // one, not for the whole method.
      python::Gil gil;
      type_cls = Value(utf8_of(py::str(object_of(a.type_cls))));
    }
    am.set("type_cls", type_cls);
    am.set("type", a.type ? Value(*a.type) : Value());
    am.set("default", a.default_value);
    am.set("default_exists", a.default_exists);
    am.set("is_args", a.is_args);
    am.set("is_kwargs", a.is_kwargs);
    args.push_back(std::move(v));
  }
  m.set("arguments", Value::list(std::move(args)));
  m.set("return_description", return_description ? Value(*return_description) : Value());
  m.set("return_type", return_type ? Value(*return_type) : Value());
  m.set("doc_html", doc_html());
  return out;
}

// Gathers the doc in order of precedence. Arguments come from the signature, with descriptions and
// missing types filled in from the docstring; the return type comes from the annotation, else the
// docstring's returns section, else the resolver, and kKnownReturnTypes overrides them all. A
// non-empty `name` replaces the callable's own name. Faults are thrown to the caller, which
// decides whether to skip the function. The GIL is not taken here, so the caller must hold it.
FunctionDoc make_function_doc(const PyRef& func, std::optional<std::string> name,
                              std::optional<std::string> class_name, bool custom) {
  FunctionDoc doc;
  doc.func = func;
  doc.custom = custom;
  doc.class_name = std::move(class_name);
  python::translate_errors([&] {
    // A null reference becomes None, which is not callable, so it ends in the TypeError below.
    py::object fn = func ? object_of(func) : py::none();
    if (!PyCallable_Check(fn.ptr())) throw TypeError("func must be callable");
    // A callable object can be false by its own truth test. It gets an empty name and nothing
    // more, which still leaves `name` set for the sorting done later.
    if (!truthy(fn)) {
      doc.name = "";
      return 0;
    }
    py::object inspect = py::module_::import("inspect");
    // The inspect module's marker for "not given". It keeps a missing default apart from a default
    // of None, which counts as existing.
    py::object empty = inspect.attr("Parameter").attr("empty");

    // 1. Signature: a ValueError means there is none.
    py::object sig = py::none();
    try {
      sig = inspect.attr("signature")(fn);
    } catch (py::error_already_set& e) {
      // Some built-in callables have no signature that inspect can read. They go on with no
      // arguments listed; their return type can still come from the docstring, the resolver or the
      // table.
      if (!e.matches(PyExc_ValueError)) throw;
    }
    // 2-4. Docstring.
    std::optional<ParsedDocstring> parsed;
    py::object raw_doc = inspect.attr("getdoc")(fn);
    if (truthy(raw_doc)) parsed = parse_docstring(utf8_of(raw_doc));
    auto doc_param = [&](const std::string& n) -> const DocParam* {
      if (!parsed) return nullptr;
      // The returned pointer refers into `parsed`, which must not be changed while the arguments
      // are being read.
      const DocParam* found = nullptr;
      for (const auto& p : parsed->params) {
        if (p.arg_name == n) found = &p;  // the later entry wins
      }
      return found;
    };
    std::string description = parsed && parsed->description ? *parsed->description : "";
    // 5. Resolved argument types, asked also without a signature.
    py::dict resolved = object_of(resolver().get_argument_types(func));

    // 6. Arguments.
    if (!sig.is_none()) {
      py::object kinds = inspect.attr("Parameter");
      for (py::handle p : sig.attr("parameters").attr("values")()) {
        ArgDoc a;
        a.name = utf8_of(p.attr("name"));
        py::object annotation = p.attr("annotation");
        const bool annotated = !annotation.is(empty);
        std::string type_text = "Any";
        if (annotated) {
          // A class is shown by its bare name, such as int. Other annotations, for example a
          // generic alias or an annotation written as a string, are shown by their text.
          type_text = py::bool_(inspect.attr("isclass")(annotation)) ? utf8_of(py::str(annotation.attr("__name__")))
                                                                     : utf8_of(py::str(annotation));
        }
        const DocParam* dp = doc_param(a.name);
        a.description = dp && dp->description ? *dp->description : "";
        py::object kind = p.attr("kind");
        // Python itself collects these into a tuple or a dict, so any annotation, which describes
        // the single elements, is ignored. No class or default is recorded for them.
        if (kind.equal(kinds.attr("VAR_POSITIONAL")) || kind.equal(kinds.attr("VAR_KEYWORD"))) {
          const bool positional = kind.equal(kinds.attr("VAR_POSITIONAL"));
          a.type = positional ? "tuple" : "dict";
          a.is_args = positional;
          a.is_kwargs = !positional;
        } else {
          // The docstring's type is a fallback: it is used only when the signature left the text
          // at Any, so a more specific annotation wins over it.
          if (type_text == "Any" && dp && dp->type_name && !dp->type_name->empty()) type_text = *dp->type_name;
          a.type = type_text;
          py::object key = python::text_of(a.name);
          // The resolver's class is preferred to the raw annotation, which may be mere text. An
          // entry of None counts as no answer, and without an annotation either, type_cls stays
          // empty.
          if (resolved.contains(key) && !resolved[key].is_none()) {
            a.type_cls = ref_of(resolved[key]);
          } else if (annotated) {
            a.type_cls = finalize(ref_of(annotation));
          }
          py::object def = p.attr("default");
          a.default_exists = !def.is(empty);
          if (a.default_exists) a.default_value = serialize_default(def);
        }
        if (a.name == "_context") continue;  // the evaluator's, never documented
        doc.arguments.push_back(std::move(a));
      }
    }

    // 7. Return type.
    std::string return_type;
    py::object ret_ann = sig.is_none() ? py::object(empty) : sig.attr("return_annotation");
    // Without a signature this is false, so the placeholder put in ret_ann is never interpreted.
    bool annotated_return = !sig.is_none() && !ret_ann.is(inspect.attr("Signature").attr("empty"));
    if (annotated_return) {
      // None has to be tested before truthiness, because None is false too and would otherwise be
      // documented as Any.
      if (ret_ann.is_none()) {
        return_type = "None";
      } else if (!truthy(ret_ann)) {
        return_type = "Any";
      } else if (auto dt = data_type_name_of_class(ref_of(ret_ann))) {
        return_type = *dt;
      } else {
        return_type = own_name_or_text(ret_ann);
      }
    } else if (parsed && parsed->returns) {
      // A returns section that names no type settles on Any without asking the resolver.
      const auto& tn = parsed->returns->type_name;
      if (!tn || tn->empty()) {
        return_type = "Any";
      } else {
        // A name the data-type registry knows is replaced by the registry's own name for it;
        // anything else is shown as the docstring wrote it.
        return_type = data_type_name_of_name(*tn).value_or(*tn);
      }
    } else {
      PyRef t = resolver().get_return_type(func);
      if (t) {
        auto dt = data_type_name_of_class(t);
        return_type = dt ? *dt : own_name_or_text(object_of(t));
      } else {
        return_type = "Any";
      }
    }
    // A callable without __name__ raises here even when `name` was given, so no doc is made for
    // it.
    const std::string own_name = utf8_of(py::str(fn.attr("__name__")));
    for (const auto& [known, type] : kKnownReturnTypes) {
      if (own_name == known) return_type = std::string(type);
    }
    doc.return_description =
        parsed && parsed->returns && parsed->returns->description ? *parsed->returns->description : "";
    doc.return_type = return_type;
    // An empty `name` counts as not given. Either way the doc leaves with a name set, which the
    // sort comparisons rely on when they dereference it.
    doc.name = name && !name->empty() ? *name : own_name;
    convert_inline_code(description);
    doc.description = description;
    return 0;
  });
  return doc;
}

// An empty reference means "nothing to document". A ValueError while getting the callable is
// logged here, a result that is not callable is dropped silently, and other errors are left to the
// caller.
PyRef get_fn_callable(AssignmentFunction& custom_fn) {
  PyRef candidate;
  try {
    candidate = custom_fn.get_function_callable();
  } catch (const ValueError& e) {
    logger.warning(std::string("Error in function: ") + e.what());
    return PyRef();
  }
  if (!candidate || !PyCallable_Check(candidate.get())) return PyRef();
  return candidate;
}

// Documents the public callable members of a class, inherited ones included: bool therefore lists
// the methods it takes from int, under its own data type name. The GIL must already be held.
std::vector<FunctionDoc> get_method_doc(const PyRef& cls) {
  std::vector<FunctionDoc> out;
  py::object c = object_of(cls);
  const std::string cls_name = python::translate_errors([&] { return utf8_of(py::str(c.attr("__name__"))); });
  py::list members = python::translate_errors(
      [&] { return py::list(py::module_::import("inspect").attr("getmembers")(c, py::module_::import("builtins").attr("callable"))); });
  for (py::handle pair : members) {
    const std::string name = utf8_of(pair[py::int_(0)]);
    // Leaves out private members and Python's double-underscore methods alike.
    if (name.starts_with("_")) continue;
    try {
      auto class_name = data_type_name_of_class(cls);
      // Thrown inside the loop's try, so a class without a data type costs one warning per member
      // and gives an empty list, not a failure of the whole build.
      if (!class_name) {
        throw ValueError("No data type matches the given class '" + utf8_of(py::str(c)) +
                         "' and no fallback provided.");
      }
      out.push_back(make_function_doc(ref_of(pair[py::int_(1)]), name, class_name));
    } catch (const ExecutionCancelled&) {
      throw;
    } catch (const std::exception& e) {
      logger.warning("Failed to parse method " + name + " of " + cls_name + ": " + e.what());
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const FunctionDoc& a, const FunctionDoc& b) { return *a.name < *b.name; });
  return out;
}

// Either registry may hold functions that fail: each is tried on its own, so one failure costs
// only its own entry. `python_functions` may be an empty reference, otherwise it must be a dict of
// names to callables.
FunctionDocLists build_function_docs(const FunctionRegistry& standard, const PyRef& python_functions,
                                     const FunctionRegistry& custom) {
  python::Gil gil;
  FunctionDocLists lists;
  auto document_files = [](const FunctionRegistry& registry, bool is_custom, std::vector<FunctionDoc>& into) {
    for (const auto& [name, fn] : registry) {
      try {
        PyRef callable = get_fn_callable(*fn);
        if (callable) into.push_back(make_function_doc(callable, name, std::nullopt, is_custom));
      } catch (const ExecutionCancelled&) {
        throw;
      } catch (const std::exception& e) {
        logger.warning("Failed to parse function " + name + ": " + e.what());
      }
    }
  };
  document_files(standard, false, lists.functions);
  if (python_functions) {
    for (auto [k, v] : object_of(python_functions).cast<py::dict>()) {
      const std::string name = utf8_of(py::str(k));
      try {
        // Values that are not callable are passed over without a warning.
        if (PyCallable_Check(v.ptr())) lists.functions.push_back(make_function_doc(ref_of(v), name));
      } catch (const ExecutionCancelled&) {
        throw;
      } catch (const std::exception& e) {
        logger.warning("Failed to parse function " + name + ": " + e.what());
      }
    }
  }
  document_files(custom, true, lists.custom_functions);
  auto by_name = [](const FunctionDoc& a, const FunctionDoc& b) { return *a.name < *b.name; };
  // Sorted before the class methods are added below. The finished list is thus the plain functions
  // by name, followed by one block per class in the order of `classes`, each block sorted by
  // itself. Stable sorting keeps functions of equal name in the order they were added.
  std::stable_sort(lists.functions.begin(), lists.functions.end(), by_name);
  std::stable_sort(lists.custom_functions.begin(), lists.custom_functions.end(), by_name);

  py::module_ b = py::module_::import("builtins");
  py::module_ dt = py::module_::import("datetime");
  const std::array<py::object, 10> classes{b.attr("str"),  b.attr("list"), b.attr("int"), b.attr("float"),
                                           b.attr("bool"), py::module_::import("decimal").attr("Decimal"),
                                           dt.attr("datetime"), dt.attr("date"), dt.attr("time"),
                                           dt.attr("timedelta")};
  for (const auto& cls : classes) {
    for (auto& d : get_method_doc(ref_of(cls))) lists.functions.push_back(std::move(d));
  }
  return lists;
}

const FunctionDocLists& function_docs() {
  static std::once_flag once;
  static FunctionDocLists* lists = nullptr;
  python::GilRelease release;  // never wait for another thread's build holding the GIL
  // build_function_docs takes the GIL again for the build itself. If the build throws, call_once
  // does not count it as done and the next caller tries again; after a success, later callers go
  // straight to the finished lists.
  std::call_once(once, [] {
    const FunctionLibrary& lib = function_library();
    // Never deleted, so the returned reference stays valid for the life of the process and the
    // Python references inside are not dropped during static destruction.
    lists = new FunctionDocLists(build_function_docs(lib.standard, lib.python_functions, lib.custom));
  });
  return *lists;
}

Value function_docs_json() {
  const FunctionDocLists& lists = function_docs();
  std::vector<Value> out;
  out.reserve(lists.functions.size() + lists.custom_functions.size());
  // Built-in functions and methods come first, the custom ones after them. Only the doc lists are
  // kept between calls; the values are converted anew each time.
  for (const auto& d : lists.functions) out.push_back(d.to_value());
  for (const auto& d : lists.custom_functions) out.push_back(d.to_value());
  return Value::list(std::move(out));
}

}  // namespace vx::formula
