/*
 * Checks how the return type and argument types of a Python callable are worked out from
 * annotations, docstring declarations and the builtins stub, and which source wins when several
 * answer. Test functions are built from Python source by define, handed to a resolver as
 * references, and the answers are compared as text through show and show_args. The tests share the
 * resolver() configured by the fixture, apart from the last, which builds its own around a stub
 * path that does not exist. Each test takes the GIL before it touches a Python object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/formula/type_resolution.hpp"
#include "function_files_test_support.hpp"

namespace vx::formula {
namespace {

using namespace testing;

class TypeResolution : public ::testing::Test {
 protected:
  void SetUp() override { configure_for_tests(); }
};

// Argument map as "name=repr, ..." (None for unresolved entries).
std::string show_args(const PyRef& map) {
  // Does not take the GIL itself, so the caller must hold it. Entries appear in dict order, which
  // means that comparing the text also checks the order of the parameters.
  std::string out;
  for (auto [k, v] : object_of(map).cast<py::dict>()) {
    if (!out.empty()) out += ", ";
    out += py::str(k).cast<std::string>() + "=" + py::repr(v).cast<std::string>();
  }
  return out;
}

struct ReturnCase {
  const char* what;
  const char* source;  // defines f
  const char* expected;
};

// An annotation beats the docstring, and within the docstring ":rtype:" beats ":return:" wherever
// it stands. "unresolved" means that no source answered, which differs from an annotated None. A
// forward reference that cannot be resolved still counts as an answer, namely its own text.
TEST_F(TypeResolution, ReturnTypesTakeTheFirstSourceThatAnswers) {
  const std::vector<ReturnCase> cases = {
      {"annotated None gives NoneType", "def f() -> None: pass", "<class 'NoneType'>"},
      {"unresolvable forward reference gives its text", "def f() -> 'Nowhere': pass", "'Nowhere'"},
      {"generic reduced to its origin", "def f() -> list[str]: pass", "<class 'list'>"},
      {"Optional stays the union form", "def f() -> Optional[int]: pass", "typing.Union"},
      {"SupportsIndex reported as int", "def f() -> SupportsIndex: pass", "<class 'int'>"},
      {"rtype wins over an earlier return line", "def f():\n  ':return: int\\n:rtype: str'\n", "<class 'str'>"},
      {"plural returns is not recognised", "def f():\n  ':returns: int'\n", "unresolved"},
      {"return described in words", "def f():\n  ':return: the total'\n", "unresolved"},
      {"rtype cut at its bracket", "def f():\n  ':rtype: list[str]'\n", "<class 'list'>"},
      {"rtype Optional is not unwrapped", "def f():\n  ':rtype: Optional[int]'\n", "unresolved"},
      {"nothing to go by", "def f(): pass", "unresolved"},
      {"hints before the docstring", "def f() -> int:\n  ':rtype: str'\n", "<class 'int'>"},
  };
  python::Gil gil;
  for (const auto& c : cases) {
    PyRef f = ref_of(define(c.source, "f"));
    EXPECT_EQ(show(resolver().get_return_type(f)), c.expected) << c.what;
    // The same function object is asked twice, so a stored answer has to match the computed one,
    // including when that answer is "unresolved".
    EXPECT_EQ(show(resolver().get_return_type(f)), c.expected) << c.what << " (cached)";
  }
}

TEST_F(TypeResolution, BuiltinsResolveThroughTheStub) {
  python::Gil gil;
  // Stops here if the index is nearly empty, since the expectations below would otherwise fail
  // without pointing to the stub as the cause.
  ASSERT_GT(resolver().stub_index_size(), 100u) << "the shipped stub was not read";
  py::module_ b = py::module_::import("builtins");
  // A class is its own return type.
  EXPECT_EQ(show(resolver().get_return_type(ref_of(b.attr("int")))), "<class 'int'>");
  // A method descriptor is keyed by its class.
  PyRef upper = ref_of(b.attr("str").attr("upper"));
  auto [cls, name] = TypeResolver::identify(upper);
  EXPECT_EQ(show(cls), "<class 'str'>");
  EXPECT_EQ(show(name), "'upper'");
  EXPECT_EQ(show(resolver().get_return_type(upper)), "<class 'str'>");
  // The same method bound to a value is keyed (None, name): no stub entry.
  PyRef bound = ref_of(py::str("abc").attr("upper"));
  auto [bound_cls, bound_name] = TypeResolver::identify(bound);
  // The class half of the key is a null reference here, not a Python None object.
  EXPECT_FALSE(bound_cls);
  EXPECT_EQ(show(bound_name), "'upper'");
  EXPECT_EQ(show(resolver().get_return_type(ref_of(b.attr("len")))), "<class 'int'>");
  // sorted() returns list[_T]: the stub's private type variable does not
  // resolve, and nothing else answers.
  EXPECT_EQ(show(resolver().get_return_type(ref_of(b.attr("sorted")))), "unresolved");
  // Stub annotations are finalized: typing.Sized becomes its origin.
  EXPECT_EQ(show_args(resolver().get_argument_types(ref_of(b.attr("len")))), "obj=<class 'collections.abc.Sized'>");
  // dict's stub __new__ takes **kwargs.
  EXPECT_NE(show_args(resolver().get_argument_types(ref_of(b.attr("dict")))).find("__var_keyword__=True"),
            std::string::npos);
}

// Return and argument types rank their sources differently. The function's own "-> str" wins over
// the stub's int for len, yet the stub's Sized replaces the "str" hint on obj. The stub has no
// "extra", so that parameter takes float from the docstring, which in turn overrides its int hint.
TEST_F(TypeResolution, AFunctionNamedLikeABuiltinTakesTheStubsParameters) {
  python::Gil gil;
  PyRef f = ref_of(define("def len(obj: str, extra: int = 0) -> str:\n  ':type extra: float'\n", "len"));
  EXPECT_EQ(show(resolver().get_return_type(f)), "<class 'str'>");
  EXPECT_EQ(show_args(resolver().get_argument_types(f)), "obj=<class 'collections.abc.Sized'>, extra=<class 'float'>");
}

struct ArgsCase {
  const char* what;
  const char* source;
  const char* expected;
};

// The signature fixes which names appear, and later sources only fill or replace their types. self
// and cls are dropped at any position, and stars are removed from variadic names. A hint of
// Optional[int] stays as written, but the same text in a ":type" line is reduced to int. Docstring
// text that names no known type is kept as a string, as with 'Mystery'.
TEST_F(TypeResolution, ArgumentTypesRunEverySourceInOrder) {
  const std::vector<ArgsCase> cases = {
      {"variadics in order, then the keyword mark", "def f(a, *rest, b, **extra): pass",
       "a=None, rest=None, b=None, extra=None, __var_keyword__=True"},
      {"self and cls left out", "def f(self, x, cls): pass", "x=None"},
      {"hints enter unfinalized; return and strangers ignored",
       "def f(a: Optional[int], b: list[str]) -> int: pass\nf.__annotations__['zz'] = int",
       "a=typing.Optional[int], b=list[str]"},
      {"docstring overrides a hint, Optional unwrapped",
       "def f(a: str, b, c):\n  ':type a: Optional[int]\\n:type b: Mystery\\n:type c: list[int]'\n",
       "a=<class 'int'>, b='Mystery', c=<class 'list'>"},
      {"declarations for variadics, strangers and starred names ignored",
       "def f(*args, **kw):\n  ':type args: int\\n:type kw: int\\n:type other: int\\n:type *args: int'\n",
       "args=None, kw=None, __var_keyword__=True"},
  };
  python::Gil gil;
  for (const auto& c : cases) {
    PyRef f = ref_of(define(c.source, "f"));
    EXPECT_EQ(show_args(resolver().get_argument_types(f)), c.expected) << c.what;
  }
}

// The caller receives the cached dict itself and not a copy, so an entry added to it shows up for
// everyone who asks later. Code that wants to alter the map must copy it first.
TEST_F(TypeResolution, ArgumentMapsAreCachedAndShared) {
  python::Gil gil;
  PyRef f = ref_of(define("def f(a): pass", "f"));
  PyRef first = resolver().get_argument_types(f);
  object_of(first)["added"] = 1;
  PyRef second = resolver().get_argument_types(f);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(show_args(second), "a=None, added=1");
}

// "size" has no annotation in __init__ and takes its type from the class attribute of the same
// name; "other" has no such attribute and stays None. The return type of a class is the class
// itself.
TEST_F(TypeResolution, ClassAttributeAnnotationsTypeConstructorParameters) {
  python::Gil gil;
  PyRef c = ref_of(define("class C:\n  size: int\n  def __init__(self, size, other): pass\n", "C"));
  EXPECT_EQ(show_args(resolver().get_argument_types(c)), "size=<class 'int'>, other=None");
  EXPECT_EQ(show(resolver().get_return_type(c)), show(c));
}

// Unlike get_argument_types, this keeps self and adds no keyword mark. A callable whose signature
// cannot be read, here builtins.vars, raises instead of giving an empty list.
TEST_F(TypeResolution, ArgumentNamesKeepEverything) {
  python::Gil gil;
  PyRef f = ref_of(define("def f(self, a, *args, b=1, **kw): pass", "f"));
  EXPECT_EQ(TypeResolver::get_argument_names(f), (std::vector<std::string>{"self", "a", "args", "b", "kw"}));
  EXPECT_THROW((void)TypeResolver::get_argument_names(ref_of(py::module_::import("builtins").attr("vars"))),
               vx::ValueError);
}

TEST_F(TypeResolution, DocstringDeclarationsWithAnExtraNamespace) {
  python::Gil gil;
  py::dict extra;
  extra["Money"] = py::module_::import("decimal").attr("Decimal");
  // "Money" resolves only through the extra namespace. Of the two lines for b the later one wins,
  // and "1 +", which is not a valid expression, is kept as text.
  PyRef out = resolver().resolve_docstring_type(":type a: Money\n:type b: int\n:type b: str\n:type c: 1 +\n",
                                                ref_of(extra));
  EXPECT_EQ(show_args(out), "a=<class 'decimal.Decimal'>, b=<class 'str'>, c='1 +'");
  // A declaration that evaluates to an unhashable value fails the lookup.
  PyRef f = ref_of(define("def f(a):\n  ':type a: {}'\n", "f"));
  // The text "{}" evaluates without trouble to an empty dict; it is the unhashable result that
  // raises, unlike "1 +" above, which is tolerated.
  EXPECT_THROW((void)resolver().get_argument_types(f), vx::TypeError);
}

// Runs outside the fixture and so has to configure the support code itself. A missing stub file
// raises nothing: len, which resolved to int above, is now unresolved, and dict yields an empty
// argument map.
TEST(TypeResolutionStub, AMissingStubLeavesTheIndexEmpty) {
  testing::configure_for_tests();
  python::Gil gil;
  TypeResolver r(test_safe_builtins(), "/nonexistent/builtins.pyi");
  EXPECT_EQ(r.stub_index_size(), 0u);
  EXPECT_EQ(show(r.get_return_type(ref_of(py::module_::import("builtins").attr("len")))), "unresolved");
  EXPECT_EQ(show_args(r.get_argument_types(ref_of(py::module_::import("builtins").attr("dict")))), "");
}

}  // namespace
}  // namespace vx::formula
