// The model kit on a small drawing format: nested models, a tagged union of
// shapes, lists, ordered maps, optionals, enums, aliases, an upgrade hook,
// a never-written field and a computed one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/value_map.hpp"

namespace {

namespace model = vx::model;
using vx::Value;

// EnumTraits below gives each enumerator its JSON texts. A Shape read without a colour stays Red.
enum class Colour { Red, Green, Blue };

// The schema requires both coordinates and refuses other keys, so the zeros only serve a Point
// built in code.
struct Point {
  double x = 0;
  double y = 0;
  static const model::SchemaBase& model_schema();
};

// The virtual destructor makes the type polymorphic, which the dynamic_cast calls in the tests
// need to tell a Circle from a Polygon.
struct Shape {
  virtual ~Shape() = default;
  std::string id;
  std::optional<std::string> label;
  Colour colour = Colour::Red;
  static const model::SchemaBase& model_schema();
  // Maps the "type" tag to a subclass, so a Shape can be read without knowing its class
  // beforehand.
  static const model::UnionBase<Shape>& model_union();
};

struct Circle final : Shape {
  Point centre;
  double radius = 1;
  static const model::SchemaBase& model_schema();
};

struct Polygon final : Shape {
  std::vector<Point> points;
  static const model::SchemaBase& model_schema();
};

struct Drawing {
  // The default equals the version given to the upgrade hook in model_schema(); a new format
  // version has to change both.
  std::int64_t schema_version = 2;
  std::string name;
  // Pointers to the base let one list hold circles and polygons without slicing off their own
  // fields.
  std::vector<std::shared_ptr<Shape>> shapes;
  // Keeps its entries in order and is indexed by position, giving key and value pairs. The
  // byte-identical round trip depends on that order.
  model::OrderedDict<std::string> properties;
  std::optional<Point> origin;
  std::int64_t width = 100;
  std::string path;  // where the drawing was loaded from; never stored
  static const model::SchemaBase& model_schema();
};

}  // namespace

// A specialization of a vx::model template cannot be declared inside the unnamed namespace, which
// is why that namespace is closed above and reopened below. It has to stand before the schemas
// that use Colour.
template <>
struct vx::model::EnumTraits<Colour> {
  // Each entry holds the enumerator, its name and its stored text. Both are accepted on reading
  // but only the stored text is written: "Blue" comes back as "blue" in the union test.
  static constexpr EnumEntry<Colour> entries[] = {
      {Colour::Red, "Red", "red"}, {Colour::Green, "Green", "green"}, {Colour::Blue, "Blue", "blue"}};
  static constexpr bool by_name = true;
};

namespace {

const model::SchemaBase& Point::model_schema() {
  // The static local runs the define chain once, on the first call, and later calls return the
  // same schema. The other schemas here are built the same way.
  static const auto& s = model::Schema<Point>::define("Point")
      .field("x", &Point::x).required()
      .field("y", &Point::y).required()
      .forbid_unknown();
  return s;
}

const model::SchemaBase& Shape::model_schema() {
  // Only id must be present, and it may not be empty. A missing label stays empty and is written
  // as null.
  static const auto& s = model::Schema<Shape>::define("Shape")
      .field("id", &Shape::id).required().check(model::min_length(1))
      .field("label", &Shape::label)
      .field("colour", &Shape::colour);
  return s;
}

const model::SchemaBase& Circle::model_schema() {
  // The order of these calls is the order of the written keys: type, then id, label and colour
  // from Shape, then centre and radius. The radius bound is strict, so 0 is refused.
  static const auto& s = model::Schema<Circle>::define("Circle")
      .constant("type", "circle")
      .inherit<Shape>(Shape::model_schema())
      .field("centre", &Circle::centre).required()
      .field("radius", &Circle::radius).check(model::gt(0));
  return s;
}

const model::SchemaBase& Polygon::model_schema() {
  // Points are not required; a polygon read without them keeps an empty list.
  static const auto& s = model::Schema<Polygon>::define("Polygon")
      .constant("type", "polygon")
      .inherit<Shape>(Shape::model_schema())
      .field("points", &Polygon::points);
  return s;
}

const model::UnionBase<Shape>& Shape::model_union() {
  // The tags repeat the "type" constants of the two subclass schemas. They have to agree, or a
  // written shape could not be read back as the same class.
  static const auto& u = model::Union<Shape>::define("Shape", "type").add<Circle>("circle").add<Polygon>("polygon");
  return u;
}

const model::SchemaBase& Drawing::model_schema() {
  // Keys are written in this order, with the computed shape_count last. The alias "title" is a
  // further key accepted on reading; output uses "name".
  static const auto& s = model::Schema<Drawing>::define("Drawing")
      .field("schema_version", &Drawing::schema_version)
      .field("name", &Drawing::name).required().alias("title")
      .field("shapes", &Drawing::shapes)
      .field("properties", &Drawing::properties)
      .field("origin", &Drawing::origin)
      .field("width", &Drawing::width).check(model::ge(0))
      .field("path", &Drawing::path).never_written()
      .computed("shape_count", [](const Drawing& d) { return Value(static_cast<std::int64_t>(d.shapes.size())); })
      // Version 1 kept the width inside "dimensions".
      .upgrade(2, [](vx::ValueMap& raw) {
        // For example, {"dimensions": {"width": 5}} becomes {"width": 5}. If "dimensions" is
        // absent or not a mapping, no width is set and the member keeps its default of 100.
        const Value* dims = std::as_const(raw).find(std::string_view("dimensions"));
        if (dims != nullptr && dims->is_map()) {
          if (const Value* w = std::as_const(dims->as_map()).find(std::string_view("width"))) raw.set(Value("width"), *w);
        }
        // This comes last because dims and w point into the entry being removed.
        raw.erase(Value("dimensions"));
      });
  return s;
}

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(VX_FIXTURES_DIR) / "model" / name; }

// Binary mode keeps line endings as stored, which the byte comparisons need. A file that cannot be
// opened gives an empty string, so it shows up as a parse error or a mismatch in the caller.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Matches the indent of the fixture files, so results can be compared with them as text.
std::string dump4(const Value& v) {
  vx::json::WriteOptions options;
  options.indent = 4;
  return vx::json::dump(v, options);
}

// The output contains the computed shape_count, so the fixture does too. Reading has to pass over
// that key, which works because Drawing does not forbid unknown ones.
TEST(ModelKit, GoldenFileReadsAndWritesBackByteIdentical) {
  const std::string text = read_text(fixture("drawing.json"));
  Drawing d = model::from_json<Drawing>(text);

  EXPECT_EQ(d.name, "Plan");
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(d.shapes.size(), 2u);
  auto* circle = dynamic_cast<Circle*>(d.shapes[0].get());
  ASSERT_NE(circle, nullptr);
  EXPECT_EQ(circle->id, "c1");
  EXPECT_FALSE(circle->label.has_value());
  EXPECT_DOUBLE_EQ(circle->centre.y, -2.0);
  auto* polygon = dynamic_cast<Polygon*>(d.shapes[1].get());
  ASSERT_NE(polygon, nullptr);
  EXPECT_EQ(polygon->colour, Colour::Blue);
  EXPECT_EQ(polygon->points.size(), 3u);
  ASSERT_EQ(d.properties.size(), 2u);
  EXPECT_EQ(d.properties[1].first, "\u00fcn\u00efcode");
  EXPECT_FALSE(d.origin.has_value());

  EXPECT_EQ(dump4(model::to_value(d)), text);
}

TEST(ModelKit, InvalidFileReportsEveryErrorAtOnceWithDottedLocations) {
  // Parsed outside the try block, so that only validation is under test there.
  const Value input = vx::json::parse(read_text(fixture("drawing_invalid.json")));
  try {
    (void)model::from_value<Drawing>(input);
    FAIL() << "no error";
  } catch (const model::ModelValidationError& e) {
    EXPECT_EQ(e.model_name(), "Drawing");
    EXPECT_EQ(dump4(e.to_value()), read_text(fixture("drawing_invalid.errors.json")));
    // Guards the access to the eighth issue below.
    ASSERT_GE(e.issues().size(), 8u);
    // Positions count from zero: the fifth shape, its second point, that point's x.
    EXPECT_EQ(e.issues()[7].loc_text(), "shapes.4.points.1.x");
    // The text starts with the number of issues and the model name, then gives each location on
    // its own line with its indented message beneath.
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "11 validation errors for Drawing\nname\n  Field required [type=missing]\nshapes.0.centre\n"))
        << e.what();
  }
}

TEST(ModelKit, UpgradeHookAndAliasReadAnOlderFile) {
  const Value input = vx::json::parse(read_text(fixture("drawing_v1.json")));
  Drawing d = model::from_value<Drawing>(input);
  EXPECT_EQ(d.name, "Old plan");
  EXPECT_EQ(d.width, 5);
  EXPECT_EQ(d.schema_version, 2);
  // The caller's data is not changed by the upgrade.
  EXPECT_NE(std::as_const(input.as_map()).find(std::string_view("dimensions")), nullptr);
  // Written with the current keys only.
  EXPECT_EQ(vx::json::dump(model::to_value(d)),
            R"({"schema_version": 2, "name": "Old plan", "shapes": [], "properties": {}, "origin": null, )"
            R"("width": 5, "shape_count": 0})");
}

TEST(ModelKit, NeverWrittenFieldIsReadButNotWritten) {
  Drawing d = model::from_value<Drawing>(vx::json::parse(R"({"name": "n", "path": "/tmp/x"})"));
  EXPECT_EQ(d.path, "/tmp/x");
  EXPECT_EQ(std::as_const(model::to_value(d).as_map()).find(std::string_view("path")), nullptr);
}

TEST(ModelKit, DefaultsComeFromMemberInitializers) {
  Drawing d = model::from_value<Drawing>(vx::json::parse(R"({"name": "n"})"));
  // The key is absent from the input, so the value comes from the initializer in Drawing.
  EXPECT_EQ(d.width, 100);
  EXPECT_TRUE(d.shapes.empty());
}

TEST(ModelKit, UnionWritesTheSubclassFieldsWithItsTag) {
  // The tag selects Circle although the call names only Shape. The omitted radius takes its
  // default and is written as 1.0, since it is a double.
  auto shape = model::from_value_union<Shape>(
      vx::json::parse(R"({"type": "circle", "id": "c", "centre": {"x": 1, "y": 2}, "colour": "Blue"})"));
  ASSERT_NE(dynamic_cast<Circle*>(shape.get()), nullptr);
  EXPECT_EQ(vx::json::dump(model::union_to_value(*shape)),
            R"({"type": "circle", "id": "c", "label": null, "colour": "blue", "centre": {"x": 1.0, "y": 2.0}, )"
            R"("radius": 1.0})");
}

struct ScalarCase {
  const char* input;  // JSON of the whole Probe object
  const char* loc;
  const char* type;   // "" when the input is valid
};

// No field is required, so a row can name just the field it tests and a bad value yields exactly
// one issue.
struct Probe {
  bool flag = false;
  std::int64_t count = 0;
  double ratio = 0;
  std::string text;
  // Being optional, this accepts null, which flag and text refuse. Other values follow the integer
  // rules, so "n" gives int_parsing.
  std::optional<std::int64_t> maybe;
  static const model::SchemaBase& model_schema() {
    static const auto& s = model::Schema<Probe>::define("Probe")
        .field("flag", &Probe::flag)
        .field("count", &Probe::count)
        .field("ratio", &Probe::ratio)
        .field("text", &Probe::text)
        .field("maybe", &Probe::maybe);
    return s;
  }
};

// Lax reading of scalars, as Python validation reads them.
TEST(ModelKit, ScalarsReadLaxlyAndRefuseWhatPythonRefuses) {
  // A float is accepted as a count only when it is whole: 3.0 reads, 1.5 gives int_from_float. An
  // input that is not an object is reported with an empty location.
  const ScalarCase cases[] = {
      {R"({"flag": "yes", "count": "12", "ratio": "1.5", "text": "t"})", "", ""},
      {R"({"flag": 1, "count": 3.0, "ratio": 2, "maybe": null})", "", ""},
      {R"({"flag": "maybe"})", "flag", "bool_parsing"},
      {R"({"flag": 2})", "flag", "bool_parsing"},
      {R"({"flag": null})", "flag", "bool_type"},
      {R"({"count": "12a"})", "count", "int_parsing"},
      {R"({"count": 1.5})", "count", "int_from_float"},
      {R"({"count": [1]})", "count", "int_type"},
      {R"({"ratio": "x"})", "ratio", "float_parsing"},
      {R"({"ratio": {}})", "ratio", "float_type"},
      {R"({"text": 5})", "text", "string_type"},
      {R"({"text": null})", "text", "string_type"},
      {R"({"maybe": "n"})", "maybe", "int_parsing"},
      {R"([1])", "", "model_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      (void)model::from_value<Probe>(vx::json::parse(c.input));
      // Reached only when reading succeeded, so a row that expects an error fails here.
      EXPECT_STREQ(c.type, "");
    } catch (const model::ModelValidationError& e) {
      ASSERT_EQ(e.issues().size(), 1u);
      EXPECT_EQ(e.issues()[0].loc_text(), c.loc);
      EXPECT_EQ(e.issues()[0].type, c.type);
    }
  }
}

struct Span {
  // Without a value the field is written as null, as checked after the loop.
  std::optional<vx::Duration> span;
  static const model::SchemaBase& model_schema() {
    static const auto& s = model::Schema<Span>::define("Span").field("span", &Span::span);
    return s;
  }
};

// Time spans read from ISO 8601 text or seconds and written as ISO text, as
// Python's validation does for a timedelta field. Totals from python3's
// timedelta.
TEST(ModelKit, DurationsReadIsoTextOrSecondsAndWriteIsoText) {
  struct Case {
    const char* input;
    std::int64_t microseconds;
    const char* written;  // "" when the input is refused
    const char* type;
  };
  // The first row is 86400 + 7200 + 180 + 4.5 = 93784.5 seconds. Weeks are folded into days on
  // writing, so P1W2D becomes P9D, and a leading minus covers the whole span: -(3600 + 0.5)
  // seconds. Refused rows hold 0 because their total is not compared.
  const Case cases[] = {
      {R"({"span": "P1DT2H3M4.5S"})", 93784500000, "P1DT2H3M4.5S", ""},
      {R"({"span": "P1W2D"})", 777600000000, "P9D", ""},
      {R"({"span": 90.25})", 90250000, "PT1M30.25S", ""},
      {R"({"span": "-PT1H0.5S"})", -3600500000, "-PT1H0.5S", ""},
      {R"({"span": "PT0S"})", 0, "PT0S", ""},
      {R"({"span": "P1M"})", 0, "", "time_delta_parsing"},
      {R"({"span": "soon"})", 0, "", "time_delta_parsing"},
      {R"({"span": true})", 0, "", "time_delta_type"},
      {R"({"span": [1]})", 0, "", "time_delta_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      const Span read = model::from_value<Span>(vx::json::parse(c.input));
      // Stops a row that should have been refused before its placeholder total is compared.
      ASSERT_STREQ(c.type, "");
      ASSERT_TRUE(read.span.has_value());
      EXPECT_EQ(read.span->total_microseconds(), c.microseconds);
      EXPECT_EQ(vx::json::dump(model::to_value(read)), std::string(R"({"span": ")") + c.written + "\"}");
    } catch (const model::ModelValidationError& e) {
      ASSERT_EQ(e.issues().size(), 1u);
      EXPECT_EQ(e.issues()[0].loc_text(), "span");
      EXPECT_EQ(e.issues()[0].type, c.type);
    }
  }
  EXPECT_EQ(vx::json::dump(model::to_value(Span{})), R"({"span": null})");
  // Asks the codec directly, so the result describes a bare duration without a model or null
  // around it.
  model::JsonSchemaBuilder builder;
  EXPECT_EQ(vx::json::dump(model::Codec<vx::Duration>::json_schema(builder)),
            R"({"type": "string", "format": "duration"})");
}

struct Strict {
  std::string a;
  static const model::SchemaBase& model_schema() {
    static const auto& s = model::Schema<Strict>::define("Strict").field("a", &Strict::a).forbid_unknown();
    return s;
  }
};

TEST(ModelKit, UnknownKeysAreIgnoredUnlessForbidden) {
  // Drawing never calls forbid_unknown(), so the extra key is dropped.
  EXPECT_NO_THROW((void)model::from_value<Drawing>(vx::json::parse(R"({"name": "n", "extra": 1})")));
  try {
    (void)model::from_value<Strict>(vx::json::parse(R"({"a": "x", "b": 1, "c": 2})"));
    FAIL() << "no error";
  } catch (const model::ModelValidationError& e) {
    ASSERT_EQ(e.issues().size(), 2u);
    // The parentheses around the Issue keep the preprocessor from splitting its braces at the
    // commas into several macro arguments. Issues follow the order of the keys in the input.
    EXPECT_EQ(e.issues()[0], (model::Issue{{std::string("b")}, "Extra inputs are not permitted", "extra_forbidden"}));
    EXPECT_EQ(e.issues()[1].loc_text(), "c");
  }
}

struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string code;
  std::string created;
  static const model::SchemaBase& model_schema() {
    // A check sees one field's value, while validate sees the whole Window. Both return nullopt to
    // pass or a message to fail, and that message is reported behind "Value error, ". The
    // validator accepts equal start and end; default_to fills created only when the input lacks
    // it.
    static const auto& s = model::Schema<Window>::define("Window")
        .field("start", &Window::start).check(model::ge(0))
        .field("end", &Window::end)
        .field("code", &Window::code).check([](const Value& v) -> std::optional<std::string> {
          if (v.as_string().find(' ') == std::string::npos) return std::nullopt;
          return "code must not contain blanks";
        })
        .field("created", &Window::created).default_to([](Window& w) { w.created = "at load"; })
        .validate([](const Window& w) -> std::optional<std::string> {
          if (w.end >= w.start) return std::nullopt;
          return "end before start";
        });
    return s;
  }
};

TEST(ModelKit, ChecksDefaultsAndModelValidators) {
  struct Expect {
    const char* input;
    const char* issues;  // "loc|type|msg" joined by ";"
  };
  // In the last row end is also before start, yet only the field error is expected.
  const Expect cases[] = {
      {R"({"start": 1, "end": 2, "code": "ab"})", ""},
      {R"({"start": -1, "end": 2, "code": "a b"})",
       "start|greater_than_equal|Input should be greater than or equal to 0;"
       "code|value_error|Value error, code must not contain blanks;"},
      // The model's own check runs only once every field is valid.
      {R"({"start": 3, "end": 2})", "|value_error|Value error, end before start;"},
      {R"({"start": -3, "end": -4})", "start|greater_than_equal|Input should be greater than or equal to 0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string got;
    try {
      Window w = model::from_value<Window>(vx::json::parse(c.input));
      EXPECT_EQ(w.created, "at load");
    } catch (const model::ModelValidationError& e) {
      // Every issue ends with ";", the last included, so the expected texts do too. A valid row
      // leaves got empty.
      for (const auto& i : e.issues()) got += i.loc_text() + "|" + i.type + "|" + i.msg + ";";
    }
    EXPECT_EQ(got, c.issues);
  }
  // start and end are both 0 by default, which satisfies the model's validator, so created is the
  // only thing under test.
  Window w = model::from_value<Window>(vx::json::parse(R"({"created": "kept"})"));
  EXPECT_EQ(w.created, "kept");
}

TEST(ModelKit, ConstraintChecksUseTheKnownMessages) {
  struct Row {
    model::Check check;
    const char* value;     // JSON
    const char* expected;  // "type: msg", or "" when the value passes
  };
  // Strict and inclusive bounds are tried at the limit itself: 0 passes ge(0), 0.5 fails gt(0.5).
  // Numbers compare by value, so 10.0 passes le(10). The length checks serve both text and lists,
  // with different types and messages, and the noun follows the limit: "1 item", "3 items".
  const Row rows[] = {
      {model::ge(0), "0", ""},
      {model::ge(0), "-1", "greater_than_equal: Input should be greater than or equal to 0"},
      {model::gt(0.5), "0.5", "greater_than: Input should be greater than 0.5"},
      {model::le(10), "10.0", ""},
      {model::le(10), "11", "less_than_equal: Input should be less than or equal to 10"},
      {model::lt(1000), "1000", "less_than: Input should be less than 1000"},
      {model::min_length(1), R"("")", "string_too_short: String should have at least 1 character"},
      {model::min_length(2), R"("éé")", ""},
      {model::max_length(3), R"("abcd")", "string_too_long: String should have at most 3 characters"},
      {model::max_length(1), "[1, 2]", "too_long: List should have at most 1 item after validation, not 2"},
      {model::min_length(3), "[1]", "too_short: List should have at least 3 items after validation, not 1"},
      {model::ge(0), R"("text")", ""},  // not a number: the type check reports it, not the bound
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    auto failure = r.check.test(vx::json::parse(r.value));
    // A passing check returns no failure, which becomes the empty string the row expects.
    EXPECT_EQ(failure ? failure->type + ": " + failure->msg : std::string(), r.expected);
  }
}

TEST(ModelKit, SaveFileWritesAtomicallyWithIndentFour) {
  // The process id keeps test processes running at the same time out of each other's directory, on
  // which the file count below relies.
  auto dir = std::filesystem::temp_directory_path() / ("vx_model_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Drawing d = model::from_json<Drawing>(read_text(fixture("drawing.json")));
  model::save_file(dir / "drawing.json", d);
  // Compares bytes with the golden file, so key order, number format and indent are covered
  // together.
  EXPECT_EQ(read_text(dir / "drawing.json"), read_text(fixture("drawing.json")));
  Drawing back = model::load_file<Drawing>(dir / "drawing.json");
  EXPECT_EQ(back.shapes.size(), 2u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);  // no temporary left behind
  std::filesystem::remove_all(dir);
}

}  // namespace
