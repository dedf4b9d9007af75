#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <unordered_set>

#include "backend/core/json.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/projects/expression.hpp"
#include "backend/projects/variables.hpp"

namespace vx::projects {
namespace {

// Stand-ins for the data types, with the behaviour variables rely on.
class ParseFailure : public ValueError {
 public:
  using ValueError::ValueError;
};

// One class plays the data types; the name given at construction picks the rules. 'positive'
// separates two kinds of failure: "-4" decodes to an integer but does not validate, while "abc"
// does not decode at all.
class StandInType : public VariableType {
 public:
  explicit StandInType(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  // Judges a decoded value: the text "5" is not valid for 'integer' until str_decode() has turned
  // it into 5. Names without a rule accept any value.
  bool validate(const Value& v) const override {
    if (name_ == "string") return v.is_string();
    if (name_ == "integer") return v.is_int();
    if (name_ == "list") return v.is_list();
    if (name_ == "positive") return v.is_int() && v.as_int() > 0;
    return true;  // other, file
  }
  Value str_decode(const Value& v) const override {
    // None stays none, and empty text means none too, except for 'string', where "" is a value of
    // its own.
    if (v.is_none() || (v.is_string() && v.as_string().empty() && name_ != "string")) return Value();
    if (validate(v) || name_ == "other" || name_ == "file") return v;
    if ((name_ == "integer" || name_ == "positive") && v.is_string()) {
      // stoll throws on text without a number and on numbers out of range. Both are swallowed
      // here, so the caller sees a ParseFailure instead.
      try {
        std::size_t used = 0;
        const long long n = std::stoll(v.as_string(), &used);
        // stoll stops at the first character it cannot use, so the whole text must have been
        // consumed: "12x" gives used = 2 against a size of 3 and falls through to the failure. The
        // sign is not checked here, so 'positive' turns "-4" into -4 and leaves the refusal to the
        // caller's validation.
        if (used == v.as_string().size()) return Value(n);
      } catch (const std::exception&) {
      }
    }
    throw ParseFailure("Could not parse " + name_ + " value from string '" + v.as_string() + "'.");
  }
  std::string str_encode(const Value& v) const override {
    if (v.is_none()) return "";
    if (v.is_string()) return v.as_string();
    if (v.is_int()) return std::to_string(v.as_int());
    return "?";
  }
  Value to_json(const Value& v) const override { return v; }
  // The cast gives null for other exceptions, so a plain ValueError does not count as a failure to
  // parse even though ParseFailure derives from it.
  bool is_parse_failure(const std::exception& e) const override { return dynamic_cast<const ParseFailure*>(&e); }

 private:
  std::string name_;
};

VariableTypePtr type(const char* name) { return std::make_shared<StandInType>(name); }

VariableTypePtr resolve(std::string_view name) {
  // The names that JSON may use in these tests. 'text' must stay out of the list, since
  // JsonRoundTrip uses it as the unknown type.
  static const std::vector<std::string> known{"string", "integer", "list", "other", "file", "positive"};
  for (const auto& k : known) {
    if (k == name) return std::make_shared<StandInType>(k);
  }
  throw ValueError("unknown data type");
}

VariablePtr var(const char* name, const char* type_name, Value value = Value(), Value default_value = Value()) {
  VariableInit init;
  init.name = name;
  init.data_type = type(type_name);
  init.value = std::move(value);
  init.default_value = std::move(default_value);
  return Variable::make(std::move(init));
}

// A stand-in formula: "a + b" adds two variables; names are whole words.
class StandInExpression : public Expression {
 public:
  explicit StandInExpression(std::string text) : text_(std::move(text)) {}
  // Counts the call before anything can throw. "a + b" adds the two integers when both names are
  // in vars; other text, or a name that is not found, comes back with "evaluated:" in front, which
  // shows that the evaluator ran and which text it was given.
  Value evaluate(const Record*, const ValueMap* vars) override {
    ++evaluations;
    if (text_ == "boom") throw ValueError("Failed to evaluate expression 'boom' - maximum recursion limit exceeded.");
    const auto plus = text_.find(" + ");
    if (plus != std::string::npos && vars) {
      const Value* a = vars->find(std::string_view(text_).substr(0, plus));
      // plus is the index of the space before the sign, so the right-hand name starts 3 characters
      // later: in "a + b" plus is 1 and b is at 4.
      const Value* b = vars->find(std::string_view(text_).substr(plus + 3));
      if (a && b) return Value(a->as_int() + b->as_int());
    }
    return Value("evaluated:" + text_);
  }
  VariableSet uses_variables(const std::vector<VariablePtr>& possible) override {
    VariableSet out;
    for (const auto& v : possible) {
      // The word boundaries keep NAME from matching inside NAMES. Names go into the pattern as
      // they are, so they must hold no characters special to a regex.
      if (std::regex_search(text_, std::regex("\\b" + v->name + "\\b"))) out.insert(v);
    }
    return out;
  }
  // Static because the tests never hold the expression object that ran; they only pass its text.
  static inline int evaluations = 0;

 private:
  std::string text_;
};

class WithFormulas : public ::testing::Test {
 protected:
  void SetUp() override {
    StandInExpression::evaluations = 0;
    install_expression_factory([](const std::string& text) { return std::make_unique<StandInExpression>(text); });
  }
  // The factory outlives the fixture object, so it has to be removed here;
  // ValueOrFormulaNoFormulas would otherwise find it still installed.
  void TearDown() override { install_expression_factory(nullptr); }
};

// ---- variables -------------------------------------------------------------------

TEST(Variable, NewVariableDefaults) {
  // The same name and type twice, so the differing ids cannot come from either.
  auto a = var("A", "string");
  auto b = var("A", "string");
  EXPECT_TRUE(std::regex_match(a->id, std::regex("[0-9a-f]{12}")));
  EXPECT_NE(a->id, b->id);
  EXPECT_TRUE(a->value.is_none());
  EXPECT_TRUE(a->default_value.is_none());
  EXPECT_FALSE(a->calculation);
  EXPECT_FALSE(a->is_system);
  EXPECT_FALSE(a->override_enabled);
  EXPECT_EQ(a->str_value(), "");
}

// Ids come from the system's random source: a forked worker never repeats
// the ids its parent goes on to make, as a generator copied with the
// process would.
TEST(Variable, IdsDifferAcrossAFork) {
  (void)vx::projects::new_variable_id();  // whatever state a generator keeps is made now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child sends its id as 12 raw characters and leaves through _exit, which skips the exit
    // handlers and buffered output it inherited from the test program.
    const std::string id = vx::projects::new_variable_id();
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Made after the fork, so it is the parent's first id since the two processes split, just as the
  // child's is.
  const std::string mine = vx::projects::new_variable_id();
  char buf[32] = {};
  // One read is enough, because a write this short goes into a pipe in one piece. With the
  // parent's write end closed above, a child that dies early makes this return 0 instead of
  // waiting for ever.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Fewer than 12 bytes means the child did not deliver its id. Stopping here keeps the comparison
  // below from passing on a zeroed buffer.
  ASSERT_EQ(n, 12);
  EXPECT_NE(std::string(buf, 12), mine);
}

TEST(Variable, ConstructionDecodesValueElseDefault) {
  struct Case {
    const char* name;
    const char* type;
    Value value;
    Value default_value;
    Value expected;
  };
  // A value that is given is the one decoded, and its failure does not bring the default back:
  // "abc" with "5" ends as none. "-3" decodes for 'positive' but does not validate, and that is
  // absorbed as well. Empty text counts as given, so for 'integer' it yields none and the default
  // "5" goes unused.
  const Case cases[] = {
      {"default decoded", "integer", Value(), Value("5"), Value(5)},
      {"value wins", "integer", Value("7"), Value("5"), Value(7)},
      {"bad value absorbed", "integer", Value("abc"), Value(), Value()},
      {"bad value clears a good default", "integer", Value("abc"), Value("5"), Value()},
      {"invalid value absorbed", "positive", Value("-3"), Value(), Value()},
      {"empty text for string", "string", Value(""), Value(), Value("")},
      {"empty text elsewhere", "integer", Value(""), Value("5"), Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = var("V", c.type, c.value, c.default_value);
    EXPECT_TRUE(v->value == c.expected);
    EXPECT_EQ(v->value.kind(), c.expected.kind());
    EXPECT_TRUE(v->default_value == c.default_value);  // kept as given
  }
}

TEST(Variable, SetDecodesAndRefuses) {
  auto v = var("N", "positive", Value(3));
  v->set(Value("12"));
  EXPECT_TRUE(v->value == Value(12));
  // Two ways to fail: "abc" cannot be decoded and throws the type's own ParseFailure, while "-4"
  // decodes to -4, does not validate and throws InvalidValueError. After both the value is still
  // 12, so set() may store a result only once decoding and validation have succeeded.
  EXPECT_THROW(v->set(Value("abc")), ParseFailure);
  EXPECT_TRUE(v->value == Value(12));
  try {
    v->set(Value("-4"));
    FAIL();
  } catch (const InvalidValueError& e) {
    // The name in the message is that of the type, 'positive', not that of the variable, 'N'.
    EXPECT_STREQ(e.what(), "Invalid value given for name='positive' - '-4'.");
  }
  EXPECT_TRUE(v->value == Value(12));
  // None is accepted although 'positive' validates only integers above 0; this is how a variable
  // is cleared.
  v->set(Value());
  EXPECT_TRUE(v->value.is_none());
}

TEST(Variable, Reset) {
  auto plain = var("P", "integer", Value(9));
  plain->reset();  // no default: keeps its value
  EXPECT_TRUE(plain->value == Value(9));
  auto with_default = var("D", "integer", Value(9), Value("1"));
  with_default->reset();
  EXPECT_TRUE(with_default->value == Value(1));
  // A system variable ignores reset(): it keeps 42 although it has the default "1" and its
  // override is enabled.
  VariableInit sys;
  sys.name = "LAST_EXECUTION_TIMESTAMP";
  sys.data_type = type("integer");
  sys.default_value = Value("1");
  sys.value = Value(42);
  sys.is_system = true;
  sys.override_enabled = true;
  auto s = Variable::make(sys);
  s->reset();
  EXPECT_TRUE(s->value == Value(42));
  auto broken = var("B", "integer", Value(), Value("abc"));  // construction absorbs it
  EXPECT_TRUE(broken->value.is_none());
  // Unlike construction, reset() reports the default it cannot decode.
  EXPECT_THROW(broken->reset(), ParseFailure);
}

TEST(Variable, IdentityById) {
  auto a = var("A", "string", Value("x"));
  // Only the id is shared. Name, type and value all differ, so equality, hash and membership in
  // the set can rest on nothing but the id.
  VariableInit same;
  same.id = a->id;
  same.name = "Other";
  same.data_type = type("integer");
  same.value = Value(1);
  auto b = Variable::make(same);
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(a->equals(*b));
  EXPECT_EQ(a->hash(), b->hash());
  VariableSet set;
  set.insert(a);
  set.insert(b);
  EXPECT_EQ(set.size(), 1U);
  // A variable wrapped in a Value is not equal to the text of its own id.
  EXPECT_FALSE(Value(std::static_pointer_cast<ObjectBase>(a)) == Value(a->id));
}

TEST(Variable, TextForms) {
  // The value part depends on the type: 'list' shows the number of items, with none counted as 0,
  // 'other' shows the value in its quoted form inside the quotes, giving ''x'', and 'integer'
  // shows its plain text. The id is fixed so that the whole string can be compared.
  VariableInit l;
  l.id = "0f3a9c2b7d1e";
  l.name = "L";
  l.data_type = type("list");
  l.value = Value::list({Value(1), Value(2), Value(3)});
  EXPECT_EQ(Variable(l).to_string(),
            "Variable(name='L', data_type='list', id='0f3a9c2b7d1e', calculation='None', value='3 items')");
  l.value = Value();
  EXPECT_EQ(Variable(l).to_string(),
            "Variable(name='L', data_type='list', id='0f3a9c2b7d1e', calculation='None', value='0 items')");
  VariableInit o = l;
  o.data_type = type("other");
  o.value = Value("x");
  o.calculation = "a + b";
  EXPECT_EQ(Variable(o).to_string(),
            "Variable(name='L', data_type='other', id='0f3a9c2b7d1e', calculation='a + b', value=''x'')");
  VariableInit n = l;
  n.data_type = type("integer");
  n.value = Value(5);
  EXPECT_EQ(Variable(n).to_string(),
            "Variable(name='L', data_type='integer', id='0f3a9c2b7d1e', calculation='None', value='5')");
}

TEST(Variable, JsonRoundTrip) {
  // The output is compared as a whole, so the order of keys belongs to the format. The default
  // stays the text "5" while the value is the integer 7.
  const std::string text =
      R"({"id": "0f3a9c2b7d1e", "name": "N", "data_type": {"name": "integer"}, "calculation": null, "default": "5", )"
      R"("value": 7, "is_system": false, "override_enabled": false})";
  auto v = Variable::from_json(json::parse(text), resolve);
  EXPECT_TRUE(v->value == Value(7));
  EXPECT_EQ(json::dump(v->to_json()), text);
  // The unknown key "x" is ignored, and the missing id is replaced by a new one of 12 characters.
  auto minimal = Variable::from_json(json::parse(R"({"name": "S", "data_type": {"name": "string"}, "x": 1})"), resolve);
  EXPECT_EQ(minimal->id.size(), 12U);
  // A missing name, a missing type, an unknown type and a type that is not a mapping all give
  // ValidationError. resolve() throws a plain ValueError for 'text', so from_json has to turn it
  // into that error.
  for (const char* bad : {R"({"data_type": {"name": "string"}})", R"({"name": "S"})",
                          R"({"name": "S", "data_type": {"name": "text"}})", R"({"name": "S", "data_type": "string"})"}) {
    EXPECT_THROW((void)Variable::from_json(json::parse(bad), resolve), ValidationError) << bad;
  }
}

// ---- values or formulas -----------------------------------------------------------------

TEST_F(WithFormulas, FetchConstantVariableOrFormula) {
  const std::vector<VariablePtr> scope{var("COUNT", "integer", Value(3)), var("NAME", "string", Value("n")),
                                       var("a", "integer", Value(1)), var("b", "integer", Value(2))};
  EXPECT_TRUE(ValueOrFormula::constant(Value(5)).fetch(scope) == Value(5));
  EXPECT_TRUE(ValueOrFormula::formula("COUNT").fetch(scope) == Value(3));
  // A formula that is exactly a variable's name is answered from the scope, so the evaluator has
  // not run yet.
  EXPECT_EQ(StandInExpression::evaluations, 0);
  // Names are matched by case: "count" is no variable here, so it goes to the evaluator. "a + b"
  // is then the second evaluation.
  EXPECT_TRUE(ValueOrFormula::formula("count").fetch(scope) == Value("evaluated:count"));
  EXPECT_TRUE(ValueOrFormula::formula("a + b").fetch(scope) == Value(3));
  EXPECT_EQ(StandInExpression::evaluations, 2);
  // When two variables share a name, the later one in the list wins: 4 and not 3.
  std::vector<VariablePtr> twice = scope;
  twice.push_back(var("COUNT", "integer", Value(4)));
  EXPECT_TRUE(ValueOrFormula::formula("COUNT").fetch(twice) == Value(4));
  // With both fields set the assignment takes precedence, in type(), in fetch() and in the
  // dictionary, where the constant 5 no longer appears.
  ValueOrFormula both = ValueOrFormula::constant(Value(5));
  both.assignment = "COUNT";
  EXPECT_EQ(both.type(), "assignment");
  EXPECT_TRUE(both.fetch(scope) == Value(3));
  EXPECT_EQ(json::dump(map_value(both.to_dictionary())), R"({"assignment": "COUNT"})");
  EXPECT_THROW((void)ValueOrFormula::formula("boom").fetch(scope), ValueError);
}

TEST(ValueOrFormulaNoFormulas, EvaluationNeedsTheFormulaModule) {
  // Without the fixture there is no factory, so a formula that needs evaluation is refused with a
  // fixed message.
  try {
    (void)ValueOrFormula::formula("x + 1").fetch({});
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Formula evaluation is not available.");
  }
  // A bare variable name still works, because it is looked up and not evaluated.
  EXPECT_TRUE(ValueOrFormula::formula("X").fetch({var("X", "integer", Value(2))}) == Value(2));
}

TEST(ValueOrFormula, EmptinessAndTruth) {
  struct Case {
    ValueOrFormula input;
    bool empty;
    bool truthy;
  };
  // Emptiness and truth are separate questions: 0, false and an empty list are falsy but not
  // empty, whereas none and "" are both.
  const Case cases[] = {
      {ValueOrFormula::formula(""), true, false},
      {ValueOrFormula::formula("x"), false, true},
      {ValueOrFormula::constant(Value(0)), false, false},
      {ValueOrFormula::constant(Value("")), true, false},
      {ValueOrFormula::constant(Value()), true, false},
      {ValueOrFormula::constant(Value(false)), false, false},
      {ValueOrFormula::constant(Value::list()), false, false},
      {ValueOrFormula::constant(Value("a")), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.to_string());
    EXPECT_EQ(c.input.is_empty(), c.empty);
    EXPECT_EQ(c.input.truthy(), c.truthy);
  }
  EXPECT_EQ(ValueOrFormula::formula("a + b").to_string(), "ValueOrFormula(assignment='a + b')");
  EXPECT_EQ(ValueOrFormula::constant(Value(5)).to_string(), "ValueOrFormula(value=5)");
}

TEST(ValueOrFormula, LoadFromDict) {
  struct Case {
    const char* input;
    const char* dictionary;  // to_dictionary of the result
  };
  // Several spellings lead to the same two fields. "variable" and "assignment" both give an
  // assignment, and "str_value" is read according to "type", where "assignment" and "formula" mean
  // the same. "type" may come after "str_value", and an extra "x" beside them is tolerated. When
  // "value" and "assignment" are both given, as in the last row, the value is kept.
  const Case cases[] = {
      {R"({"variable": "COUNT"})", R"({"assignment": "COUNT"})"},
      {R"({"assignment": "a + b"})", R"({"assignment": "a + b"})"},
      {R"({"type": "value", "str_value": "42"})", R"({"value": "42"})"},
      {R"({"type": "assignment", "str_value": "a + b"})", R"({"assignment": "a + b"})"},
      {R"({"str_value": "a", "x": 1, "type": "formula"})", R"({"assignment": "a"})"},
      {R"({"value": 1, "assignment": "x"})", R"({"value": 1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(map_value(ValueOrFormula::load_from_dict(json::parse(c.input).as_map()).to_dictionary())),
              c.dictionary)
        << c.input;
  }
  // An unknown key in front of "value" is refused, unlike the extra "x" beside "str_value" above.
  try {
    (void)ValueOrFormula::load_from_dict(json::parse(R"({"foo": 1, "value": 2})").as_map());
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid key 'foo' given for ValueOrFormula dictionary.");
  }
  EXPECT_THROW((void)ValueOrFormula::load_from_dict(ValueMap{}), InvalidValueError);
  // A known key with content of the wrong type gives ValidationError, while an empty dictionary
  // gives InvalidValueError.
  EXPECT_THROW((void)ValueOrFormula::load_from_dict(json::parse(R"({"assignment": 5})").as_map()), ValidationError);
}

TEST(ValueOrFormula, LoadFromDictOrConstant) {
  struct Case {
    Value input;
    const char* json_form;
  };
  // Text is tried as JSON first: "42" becomes 42, "null" becomes none, and "abc", which does not
  // parse, stays text. JSON text holding an "assignment" becomes a formula. Among the mappings
  // passed in directly, {"value": [1]} is unwrapped to [1], while the one with two keys and the
  // one with "variable" are kept whole as constants.
  const Case cases[] = {
      {Value("42"), R"({"value": 42, "assignment": null, "schema_version": 1})"},
      {Value("abc"), R"({"value": "abc", "assignment": null, "schema_version": 1})"},
      {Value(R"({"assignment": "a + b"})"), R"({"value": null, "assignment": "a + b", "schema_version": 1})"},
      {Value("null"), R"({"value": null, "assignment": null, "schema_version": 1})"},
      {json::parse(R"({"assignment": "x", "value": 1})"),
       R"({"value": {"assignment": "x", "value": 1}, "assignment": null, "schema_version": 1})"},
      {json::parse(R"({"variable": "X"})"), R"({"value": {"variable": "X"}, "assignment": null, "schema_version": 1})"},
      {json::parse(R"({"value": [1]})"), R"({"value": [1], "assignment": null, "schema_version": 1})"},
      {Value(7), R"({"value": 7, "assignment": null, "schema_version": 1})"},
  };
  for (const auto& c : cases) {
    const std::string got = json::dump(ValueOrFormula::load_from_dict_or_constant(c.input).to_json());
    EXPECT_EQ(got, c.json_form);
    // Reading the output back must give the same text, so from_json has to accept the nulls and
    // the schema_version that to_json writes.
    EXPECT_EQ(json::dump(ValueOrFormula::from_json(json::parse(got)).to_json()), got);
  }
  EXPECT_THROW((void)ValueOrFormula::from_json(json::parse(R"({"assignment": 3})")), ValidationError);
}

TEST_F(WithFormulas, UsesVariables) {
  auto name = var("NAME", "string");
  auto names = var("NAMES", "string");
  auto a = var("a", "integer");
  const std::vector<VariablePtr> all{name, names, a};
  // Lists the names in the set's own order, so the comparisons below check order as well as
  // content.
  const auto ids = [](const VariableSet& s) {
    std::vector<std::string> out;
    for (const auto& v : s) out.push_back(v->name);
    return out;
  };
  // In a constant text a variable counts when it is written in angle brackets; NAMES is not taken
  // for NAME.
  EXPECT_EQ(ids(ValueOrFormula::constant(Value("Hello <NAME>, bye")).uses_variables(all)), std::vector<std::string>{"NAME"});
  EXPECT_TRUE(ValueOrFormula::constant(Value(5)).uses_variables(all).empty());
  // The order follows the list of possible variables and not the formula, so NAMES comes before a.
  EXPECT_EQ(ids(ValueOrFormula::formula("a + NAMES").uses_variables(all)), (std::vector<std::string>{"NAMES", "a"}));
}

TEST(CollectVariables, WalksListsAndMappingValues) {
  auto a = var("A", "string");
  auto b = var("B", "string");
  Value m = Value::map();
  m.as_map().set(Value("k"), Value(std::static_pointer_cast<ObjectBase>(b)));
  m.as_map().set(Value("l"), Value::list({Value(std::static_pointer_cast<ObjectBase>(a))}));
  const Value obj = Value::list({Value(std::static_pointer_cast<ObjectBase>(a)), m, Value("text"),
                                 Value::list({}, SeqKind::Set)});
  // The set keeps the order of first finding: A from the first item, then B from the mapping. The
  // second A, in the list inside the mapping, adds nothing, and neither do the text and the empty
  // set.
  const VariableSet found = collect_variables(obj);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found.items()[0], a);
  EXPECT_EQ(found.items()[1], b);
  EXPECT_TRUE(collect_variables(Value(5)).empty());
}

}  // namespace
}  // namespace vx::projects
