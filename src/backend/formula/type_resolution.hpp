#pragma once
// What a callable that a formula can reach accepts and returns: parameter
// names, the type of each parameter, whether it takes arbitrary keywords,
// and its result type.
//
// The answers come from the callable's resolved type hints, its signature,
// the typing stub of the interpreter's `builtins` module (read once, from
// resources/typeshed/builtins.pyi) and ":type x:" / ":rtype:" lines of its
// docstring. Return types take the first source that answers; argument
// types run every source, a later one overriding an earlier one.
//
// Every answer is cached per callable for the life of the process. All
// operations expect the caller to hold the GIL; types and callables are
// Python objects (PyRef), an empty PyRef standing for "unresolved".
//
//   Gil gil;
//   TypeResolver& r = resolver();
//   PyRef ret = r.get_return_type(builtin("len"));     // int
//   PyRef args = r.get_argument_types(some_function);  // dict name -> type
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/python/py_ref.hpp"

namespace vx::formula {

using python::PyRef;

// The generic origin of `out` when it has one (list for list[str], the
// union form for Optional[int]), else `out`; then SupportsIndex becomes
// int. Throws TypeError for an unhashable value. GIL held.
[[nodiscard]] PyRef finalize(const PyRef& out);

class TypeResolver {
 public:
  // `safe_builtins` is the dict of names docstring declarations may name;
  // `stub` the built-ins stub. A stub that cannot be read or parsed leaves
  // the index empty for good. GIL held.
  TypeResolver(PyRef safe_builtins, const std::filesystem::path& stub);
  ~TypeResolver();
  TypeResolver(const TypeResolver&) = delete;
  TypeResolver& operator=(const TypeResolver&) = delete;

  // The resolved return type of `f`, or an empty PyRef. A class is its own
  // return type.
  [[nodiscard]] PyRef get_return_type(const PyRef& f);
  // An insertion-ordered dict from parameter name to type (None when
  // unresolved), ending with "__var_keyword__": True when `f` takes any
  // keyword. The same dict object on every call for one callable.
  [[nodiscard]] PyRef get_argument_types(const PyRef& f);
  // Every parameter name of the signature, "self" and variadics included.
  [[nodiscard]] static std::vector<std::string> get_argument_names(const PyRef& f);
  // ":type name: text" declarations of a docstring as a dict from name to
  // type (or the text when it does not evaluate). `additional_namespace`
  // (a dict, may be empty) is laid over the safe built-ins for this call.
  [[nodiscard]] PyRef resolve_docstring_type(const std::string& docstring, const PyRef& additional_namespace = {});

  // (class, name) of a callable as the stub index sees it: the defining
  // class of a method descriptor, the class of a bound method's object, the
  // module attribute named by a function's qualified name.
  [[nodiscard]] static std::pair<PyRef, PyRef> identify(const PyRef& f);

  [[nodiscard]] std::size_t stub_index_size() const noexcept { return stub_index_.size(); }

 private:
  using StubKey = std::pair<std::optional<std::string>, std::string>;

  PyRef stub_node(const PyRef& f) const;
  PyRef stub_node(const StubKey& key) const;
  PyRef finalize_and_cache(const PyRef& out, const PyRef& f);

  PyRef safe_builtins_;
  PyRef cache_return_;  // dict
  PyRef cache_args_;    // dict
  PyRef stub_namespace_;  // builtins then typing names, copied per evaluation
  std::map<StubKey, PyRef> stub_index_;
};

// Where the shipped stub lives: resources/typeshed/builtins.pyi beside the
// executable.
[[nodiscard]] std::filesystem::path default_builtins_stub();

}  // namespace vx::formula
