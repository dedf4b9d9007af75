/*
 * Runs small Python definitions through make_function_doc and compares the resulting records,
 * their HTML and their JSON with exact text. doc_of serves most of the tests: it executes a
 * snippet in a fresh namespace and documents the function bound there, so a case is described by
 * its source and the function's name. Docstring parsing is also tested alone, on plain text
 * without a callable. The last two tests take functions from the fixture folders instead: one
 * hands registries to build_function_docs, the other sets the process-wide folders first and then
 * asks for the finished list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/formula/function_docs.hpp"
#include "backend/formula/function_docs_docstring.hpp"
#include "function_files_test_support.hpp"

namespace vx::formula {
namespace {

using namespace testing;

const std::filesystem::path kFixtures = std::filesystem::path(VX_FIXTURES_DIR) / "formula_functions";
constexpr const char* kSpan = "<span style='font-size: 0.8rem;'>";

// The snippet has to bind `name`, which is looked up in the namespace after the snippet has run.
// The interpreter lock ends with this call, so the record must be usable without it: the tests
// read arguments and dump defaults with no lock held.
FunctionDoc doc_of(const char* source, const char* name = "f") {
  configure_for_tests();
  python::Gil gil;
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  // Python copies this into the __module__ of whatever the snippet defines.
  ns["__name__"] = "snippet";
  // Defaults are evaluated while the def statement runs, so the names they use must exist by then;
  // g=date(2024, 1, 2) in a later test would otherwise raise NameError.
  py::exec("from typing import Optional, Any\nfrom datetime import date\n", ns);
  py::exec(py::str(std::string(source)), ns);
  return make_function_doc(ref_of(ns[name]));
}

struct DocCase {
  const char* what;
  const char* source;
  std::string header;
  std::string description;
  std::string return_description;
};

TEST(FunctionDocs, RecordsFromTheCallable) {
  const std::string s = kSpan;
  // Argument types keep their Python names (int stays int), while annotated return types become
  // data-type names where one exists: float gives numeric, dict stays dict. A return type read
  // from a docstring is treated differently: Integer becomes integer, but str stays str. Double
  // backticks open and close <code> in turn, so a third one opens an element that is left
  // unclosed.
  const std::vector<DocCase> cases = {
      {"no docstring", "def f(a, b: int = 3) -> str: pass",
       "f(" + s + "<code>a</code>: Any, <code>b</code>: int = 3</span>) -> string", "", ""},
      {"two double backticks", "def f():\n  'Use ``x`` here.'\n", "f(" + s + "</span>) -> Any",
       "Use <code>x</code> here.", ""},
      {"three double backticks", "def f():\n  'a ``b`` c ``d'\n", "f(" + s + "</span>) -> Any",
       "a <code>b</code> c <code>d", ""},
      {"_context is never documented", "def f(a, _context=None) -> None: pass",
       "f(" + s + "<code>a</code>: Any</span>) -> None", "", ""},
      {"variadics", "def f(*args, **kwargs): pass", "f(" + s + "*args, **kwargs</span>) -> Any", "", ""},
      {"docstring type for an unannotated parameter",
       "def f(x, y):\n  '''Sum.\n\n  :param x: first\n  :type x: Money\n  :param y: second\n  :return: total\n  '''\n",
       "f(" + s + "<code>x</code>: Money, <code>y</code>: Any</span>) -> Any", "Sum.", "total"},
      {"a None default shows", "def f(a=None): pass", "f(" + s + "<code>a</code>: Any = None</span>) -> Any", "",
       ""},
      {"return annotations use data-type names", "def f() -> float: pass", "f(" + s + "</span>) -> numeric", "",
       ""},
      {"a class without a data type keeps its name", "def f() -> dict: pass", "f(" + s + "</span>) -> dict", "",
       ""},
      {"Google returns typed with a data-type name",
       "def f(n):\n  '''Counts.\n\n  Args:\n    n (int): how many\n\n  Returns:\n    Integer: the count\n  '''\n",
       "f(" + s + "<code>n</code>: int</span>) -> integer", "Counts.", "the count"},
      {"returns typed with no data type", "def f():\n  '''Returns:\n    str: text\n  '''\n",
       "f(" + s + "</span>) -> str", "", "text"},
      {"NumPy parameters", "def f(a):\n  '''Doubles.\n\n  Parameters\n  ----------\n  a : int\n      the value\n\n"
                           "  Returns\n  -------\n  int\n      twice a\n  '''\n",
       "f(" + s + "<code>a</code>: int</span>) -> int", "Doubles.", "twice a"},
      {"Epydoc fields", "def f(a):\n  '''Halves.\n\n  @param a: the value\n  @type a: float\n  @return: half\n  '''\n",
       "f(" + s + "<code>a</code>: float</span>) -> Any", "Halves.", "half"},
      {"known return types win", "def sorted(x) -> str: pass", "sorted(" + s + "<code>x</code>: Any</span>) -> iterable",
       "", ""},
      {"an rtype line is a returns entry", "def f():\n  ':rtype: int'\n", "f(" + s + "</span>) -> int", "", ""},
      {"resolver answers last (here from the stub)", "def hash(obj): pass",
       "hash(" + s + "<code>obj</code>: Any</span>) -> integer", "", ""},
  };
  for (const auto& c : cases) {
    std::string src = c.source;
    // Each source starts with "def ", four characters, so the name runs from there to the first
    // parenthesis: in "def hash(obj): pass" that is at 8, giving the 4 characters "hash". The name
    // matters to the result, since sorted and hash get return types their code does not state.
    std::string name = src.substr(4, src.find('(') - 4);
    FunctionDoc d = doc_of(c.source, name.c_str());
    EXPECT_EQ(d.header(), c.header) << c.what;
    EXPECT_EQ(d.description.value_or("<none>"), c.description) << c.what;
    EXPECT_EQ(d.return_description.value_or("<none>"), c.return_description) << c.what;
  }
}

TEST(FunctionDocs, DefaultsKeepTheirJsonTypes) {
  // Texts, numbers, booleans and None keep their JSON kind; the list and the date have become text
  // as repr() writes them. 2**70 does not fit in 64 bits and must still come out with all its
  // digits.
  FunctionDoc d = doc_of("def f(a='x', b=1, c=1.5, d=True, e=[1], g=date(2024, 1, 2), h=None, i=2**70): pass");
  std::vector<std::string> defaults;
  for (const auto& a : d.arguments) defaults.push_back(json::dump(a.default_value));
  EXPECT_EQ(defaults, (std::vector<std::string>{"\"x\"", "1", "1.5", "true", "\"[1]\"",
                                                "\"datetime.date(2024, 1, 2)\"", "null", "1180591620717411303424"}));
  FunctionDoc bare = doc_of("def f(a): pass");
  // A default of None and no default at all both store a none value; default_exists is what tells
  // them apart.
  EXPECT_FALSE(bare.arguments[0].default_exists);
  EXPECT_TRUE(bare.arguments[0].default_value.is_none());
}

TEST(FunctionDocs, HtmlAndJsonForms) {
  FunctionDoc empty = doc_of("def f(): pass");
  // With no description, arguments or return text, their sections are left out together with their
  // headings.
  EXPECT_EQ(empty.doc_html(), "<h5>f</h5>");
  FunctionDoc full = doc_of("def f(a: int = 2):\n  '''Adds.\n\n  :param a: amount\n  :returns: the sum\n  '''\n");
  EXPECT_EQ(full.doc_html(),
            "<h5>f</h5><p>Adds.</p><h6>Arguments</h6><ul><li><code>a</code>: int = 2 - amount</li></ul>"
            "<h6>Returns</h6><p>the sum</p>");
  // The comparison is on the dumped text, so the order of the keys counts as well as their values.
  // The rendered HTML is part of the record.
  EXPECT_EQ(json::dump(full.to_value()),
            "{\"custom\": false, \"class_name\": null, \"name\": \"f\", \"description\": \"Adds.\", \"arguments\": "
            "[{\"name\": \"a\", \"description\": \"amount\", \"type\": \"int\", \"default\": 2, \"default_exists\": "
            "true, \"is_args\": false, \"is_kwargs\": false}], \"return_description\": \"the sum\", \"return_type\": "
            "\"Any\", \"doc_html\": \"<h5>f</h5><p>Adds.</p><h6>Arguments</h6><ul><li><code>a</code>: int = 2 - "
            "amount</li></ul><h6>Returns</h6><p>the sum</p>\"}");
  // The author's text is text, never markup.
  FunctionDoc marked = doc_of("def f(a: int = 2):\n  '''<b>Bold</b> & co.\n\n  :param a: <i>x</i>\n  :returns: \"q\" 'r'\n  '''\n");
  EXPECT_EQ(marked.doc_html(),
            "<h5>f</h5><p>&lt;b&gt;Bold&lt;/b&gt; &amp; co.</p><h6>Arguments</h6><ul><li><code>a</code>: int = 2 - "
            "&lt;i&gt;x&lt;/i&gt;</li></ul><h6>Returns</h6><p>&quot;q&quot; &#x27;r&#x27;</p>");
  // doc_of takes the lock for itself, but here a Python object is made directly.
  python::Gil gil;
  EXPECT_THROW((void)make_function_doc(ref_of(py::int_(3))), vx::TypeError);
}

TEST(FunctionDocs, DocstringStylesPickTheRichestReading) {
  ParsedDocstring rest = parse_docstring("Summary.\n\nLonger text\non two lines.\n\n:param int a: first\n:rtype: str");
  // Blank lines and line breaks inside the description survive; only the fields after it are taken
  // out.
  EXPECT_EQ(rest.description, "Summary.\n\nLonger text\non two lines.");
  ASSERT_EQ(rest.params.size(), 1u);
  EXPECT_EQ(rest.params[0].type_name, "int");
  ASSERT_TRUE(rest.returns);
  EXPECT_EQ(rest.returns->type_name, "str");
  // An rtype line alone creates the returns entry, with a type and no description.
  EXPECT_EQ(rest.returns->description, std::nullopt);
  ParsedDocstring google = parse_docstring("Do it.\n\nArgs:\n    a (str, optional): the a\n        spanning lines\n");
  ASSERT_EQ(google.params.size(), 1u);
  // The "optional" mark is dropped from the type, and the continuation line loses its indentation.
  EXPECT_EQ(google.params[0].type_name, "str");
  EXPECT_EQ(google.params[0].description, "the a\nspanning lines");
  ParsedDocstring plain = parse_docstring("Just words.");
  EXPECT_EQ(plain.description, "Just words.");
  EXPECT_TRUE(plain.params.empty());
  EXPECT_FALSE(plain.returns);
}

TEST(FunctionDocs, ListsFromTheRegistries) {
  auto env = test_environment();
  FunctionRegistry otb = load_functions_from_directory(kFixtures / "otb", "OTB", env);
  FunctionRegistry custom = load_functions_from_directory(kFixtures / "custom", "Custom", env);
  FunctionDocLists lists = build_function_docs(otb, test_python_functions(), custom);

  std::vector<std::string> custom_names;
  for (const auto& d : lists.custom_functions) {
    custom_names.push_back(*d.name);
    EXPECT_TRUE(d.custom);
  }
  EXPECT_EQ(custom_names, (std::vector<std::string>{"greet", "len"}));
  // greet's _context is not documented.
  EXPECT_EQ(lists.custom_functions[0].arguments.size(), 1u);

  // Functions sorted by name (broken.py has errors and is left out), then
  // the methods grouped by class.
  std::vector<std::string> names;
  std::vector<std::string> classes;
  // The list's size stands for "no method seen yet". Once a method is met this becomes its index,
  // so a plain function after it fails the check below.
  std::size_t first_method = lists.functions.size();
  for (std::size_t i = 0; i < lists.functions.size(); ++i) {
    const auto& d = lists.functions[i];
    if (d.class_name && first_method == lists.functions.size()) first_method = i;
    if (!d.class_name) {
      EXPECT_EQ(first_method, lists.functions.size()) << "function " << *d.name << " after a method";
      names.push_back(*d.name);
    } else if (classes.empty() || classes.back() != *d.class_name) {
      // A class is noted when it differs from the one before, so a class whose methods were
      // scattered would show up several times. The expected list has numeric twice, for two
      // separate groups.
      classes.push_back(*d.class_name);
    }
    EXPECT_FALSE(d.name->starts_with("_"));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The fixtures have a greet in both folders; the custom one belongs to the other list and must
  // not add a second entry here.
  EXPECT_EQ(std::count(names.begin(), names.end(), "greet"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "broken"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "add_vat"), 1);
  EXPECT_EQ(classes, (std::vector<std::string>{"string", "list", "integer", "numeric", "boolean", "numeric",
                                               "datetime", "date", "time", "duration"}));
  const auto upper = std::find_if(lists.functions.begin(), lists.functions.end(),
                                  [](const FunctionDoc& d) { return d.name == "upper"; });
  ASSERT_NE(upper, lists.functions.end());
  EXPECT_EQ(upper->class_name, "string");
  EXPECT_EQ(upper->return_type, "string");

  const auto add_vat = std::find_if(lists.functions.begin(), lists.functions.end(),
                                    [](const FunctionDoc& d) { return d.name == "add_vat"; });
  EXPECT_EQ(add_vat->header(), std::string("add_vat(") + kSpan +
                                   "<code>amount</code>: float, <code>rate</code>: float = 0.2</span>) -> numeric");
  const auto len = std::find_if(lists.functions.begin(), lists.functions.end(),
                                [](const FunctionDoc& d) { return d.name == "len"; });
  // The first match is taken, and functions come before methods. Its type stays int, unlike the
  // integer given for hash in the table above.
  EXPECT_EQ(len->return_type, "int");
}

}  // namespace
}  // namespace vx::formula

namespace vx::formula {
namespace {

TEST(FunctionDocsRoute, FunctionsThenCustomFunctions) {
  configure_function_folders(kFixtures / "otb", kFixtures / "custom");
  Value docs = function_docs_json();
  const std::vector<Value>& list = docs.as_list().items;
  // Stops the test before the unsigned subtractions below could wrap around on a short list.
  ASSERT_GT(list.size(), 2u);
  const std::size_t custom_count = function_docs().custom_functions.size();
  ASSERT_EQ(custom_count, 2u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const bool custom = list[i].as_map().at("custom").as_bool();
    // Custom functions fill the end of the list: with 10 entries and 2 custom ones, indexes 8 and
    // 9 must be marked custom and 0 to 7 must not.
    EXPECT_EQ(custom, i >= list.size() - custom_count) << i;
  }
  // The two custom entries are in the order greet, len, so greet is the last but one.
  EXPECT_EQ(list[list.size() - 2].as_map().at("name").as_string(), "greet");
}

}  // namespace
}  // namespace vx::formula
