/*
 * Builds typed table fields, converts them to and from JSON, and works out the database column
 * each one gets. One static table indexed by FieldKindId ties each kind to its word test, factory,
 * default reader and sample; a field's kind() returns its row, which is how
 * Field::decoded_default_value reaches the right reader. Loading runs from the model union, which
 * picks the class by type_name, through clone to post_init, where String derives its column and
 * Choice checks its default. Code that fills in a field by hand has to call post_init once the
 * members are set. Constructors give each field a held column type, which some kinds override when
 * the column is created.
 */
#include "backend/data_model/fields.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "backend/core/errors.hpp"
#include "backend/core/free_date_parser.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/invalid_value.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/core/local_time.hpp"
#include "backend/data_model/unicode_text.hpp"

namespace vx {

namespace {

using ColumnKind = DbColumnType::Kind;

bool contains(std::string_view word, std::string_view part) { return word.find(part) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view word, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(word, p); });
}

template <std::size_t N>
bool equals_any(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The default-value readers take text; an absent value or the empty text
// reads as no default for the kinds with their own text form.
bool blank(const Value& v) { return v.is_none() || (v.is_string() && v.as_string().empty()); }

// Returns a reference into `v`, so the text is valid only as long as the caller's Value. None is
// not text here: it throws TypeError, which is why readers that allow an absent default test for
// it first.
const std::string& text_of(const Value& v) {
  if (!v.is_string()) throw TypeError("expected string, got " + v.type_name());
  return v.as_string();
}

// Defaults typed by users are read like any free-form date cell, missing
// parts taken from today.
DateTime parse_free_form(const std::string& text) {
  return to_datetime(parse_free_date(text, free_date_options_today()));
}

// Follows Python's float(): surrounding blanks are dropped, and then the whole text has to be a
// number. "1.5 " gives 1.5 and "1.5s" throws ValueError. Words strtod knows, such as "inf", get
// through, so callers needing a finite number must check for that.
double parse_python_float(const std::string& text) {
  const std::string t(trim(text));
  // Without this test empty text would count as fully read, since `end` would equal both the start
  // and the end of the text, and the result would be 0.
  if (!t.empty()) {
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // strtod also reads hexadecimal, turning "0x10" into 16, but Python's float() refuses it. An x
    // in either case therefore rules the text out.
    const bool hex = t.find_first_of("xX") != std::string::npos;
    if (end == t.c_str() + t.size() && !hex) return d;
  }
  // The message quotes the text as it was passed in, before trimming.
  throw ValueError("could not convert string to float: " + py_repr(Value(text)));
}

// Takes a date or a datetime whichever field kind asks, and writes what it is given without
// converting. A DateField whose default is a datetime therefore gets the time part in its text
// too.
std::string isoformat_of_date_like(const Value& v) {
  if (v.is_date()) return py_str(v.as_date());
  if (v.is_datetime()) return py_isoformat(v.as_datetime());
  throw AttributeError("'" + v.type_name() + "' object has no attribute 'isoformat'");
}

// Has no blank test, unlike the date and time readers: None throws TypeError from text_of, and
// empty text goes to the JSON parser as it is. Text defaults must carry their JSON quotes, so
// "\"abc\"" reads as abc.
Value decode_json_default(const Value& v) { return json::parse(text_of(v)); }

// Empty text means no default, but None throws here, whereas the date, time and duration readers
// turn both into None.
Value decode_numeric_default(const Value& v) {
  if (v.is_string() && v.as_string().empty()) return Value();
  if (v.is_none()) throw TypeError("conversion from NoneType to Decimal is not supported");
  return Value(Decimal::parse(text_of(v)));
}

// Reads the text with the same free-form parser as the datetime reader and keeps only the date
// part.
Value decode_date_default(const Value& v) {
  if (blank(v)) return Value();
  return Value(parse_free_form(text_of(v)).date);
}

Value decode_datetime_default(const Value& v) {
  if (blank(v)) return Value();
  return Value(parse_free_form(text_of(v)));
}

// Uses the ISO time reader instead of the free-form parser, so nothing is filled in from today's
// date.
Value decode_time_default(const Value& v) {
  if (blank(v)) return Value();
  return Value(time_fromisoformat(text_of(v)));
}

// Reads a count of seconds, the form DurationField::encoded_default_value writes. "1.5" becomes
// 1500000 microseconds.
Value decode_duration_default(const Value& v) {
  if (blank(v)) return Value();
  const double seconds = parse_python_float(text_of(v));
  // Has to come before the rounding and the cast below, because converting a non-finite double to
  // an integer is undefined in C++.
  if (!std::isfinite(seconds)) throw OverflowError("cannot convert float infinity to integer");
  const double micros = std::nearbyint(seconds * 1e6);
  // The bound lies just under the largest 64-bit integer, about 9.22e18, so the cast on the next
  // line cannot overflow. The message gives the size in days, hence the division by 86400.
  if (std::fabs(micros) > 9.0e18) throw OverflowError("days=" + py_float_repr(seconds / 86400) + "; must have magnitude <= 999999999");
  return Value(Duration::from_microseconds(static_cast<std::int64_t>(micros)));
}

// The clock is read on the first call and the result kept for the rest of the process. The date
// and datetime samples both come from here, so they agree with each other and do not change
// between calls.
DateTime startup_now() {
  static const DateTime at_start = local_now();
  return at_start;
}

// The sample functions hand out references to function-local statics. Each value is built on first
// use, which avoids any dependence on start-up order between source files, and the reference stays
// usable while the program runs.
const Value& sample_string() { static const Value v("string"); return v; }
const Value& sample_boolean() { static const Value v(true); return v; }
const Value& sample_integer() { static const Value v(1); return v; }
const Value& sample_numeric() { static const Value v(1.5); return v; }
const Value& sample_date() { static const Value v(startup_now().date); return v; }
const Value& sample_time() { static const Value v(Time{12, 0, 0, 0, std::nullopt}); return v; }
const Value& sample_datetime() { static const Value v(startup_now()); return v; }
const Value& sample_duration() { static const Value v(Duration{0, 3600, 0}); return v; }
const Value& sample_reference() { static const Value v("reference"); return v; }
const Value& sample_list() { static const Value v = Value::list({Value("value1"), Value("value2")}); return v; }
const Value& sample_choice() { static const Value v("choice"); return v; }
const Value& sample_currency() {
  // The literal is split in two because a hex escape swallows every hex digit that follows it.
  // Written as one piece, the leading digits of the amount would be read as part of the escape.
  static const Value v(std::make_shared<const NormalisedPrice>(NormalisedPrice::fromstring("\xC2\xA3" "10.00")));
  return v;
}
const Value& sample_other() { static const Value v("other"); return v; }

// Gives every kind a plain function whose address fits FieldKind::make. The field comes back with
// its constructor defaults and without post_init having run, so the caller sets the members and
// then calls the hook.
template <class Kind>
std::unique_ptr<Field> make_kind() {
  auto f = std::make_unique<Kind>();
  return f;
}

// Rows must stand in the order of FieldKindId, because field_kind and each kind() use the id as an
// index without comparing it with the row's own id. A new kind needs its enumerator and its row at
// the same position; otherwise a field would report another kind's name, reader and sample.
const FieldKind kKinds[] = {
    {FieldKindId::String, "String", &StringField::matches_type_name, &make_kind<StringField>, &decode_json_default, &sample_string},
    {FieldKindId::Boolean, "Boolean", &BooleanField::matches_type_name, &make_kind<BooleanField>, &decode_json_default, &sample_boolean},
    {FieldKindId::Integer, "Integer", &IntegerField::matches_type_name, &make_kind<IntegerField>, &decode_json_default, &sample_integer},
    {FieldKindId::Numeric, "Numeric", &NumericField::matches_type_name, &make_kind<NumericField>, &decode_numeric_default, &sample_numeric},
    {FieldKindId::Date, "Date", &DateField::matches_type_name, &make_kind<DateField>, &decode_date_default, &sample_date},
    {FieldKindId::Time, "Time", &TimeField::matches_type_name, &make_kind<TimeField>, &decode_time_default, &sample_time},
    {FieldKindId::DateTime, "DateTime", &DateTimeField::matches_type_name, &make_kind<DateTimeField>, &decode_datetime_default, &sample_datetime},
    {FieldKindId::Duration, "Duration", &DurationField::matches_type_name, &make_kind<DurationField>, &decode_duration_default, &sample_duration},
    {FieldKindId::Reference, "Reference", &ReferenceField::matches_type_name, &make_kind<ReferenceField>, &decode_json_default, &sample_reference},
    {FieldKindId::List, "List", &ListField::matches_type_name, &make_kind<ListField>, &decode_json_default, &sample_list},
    {FieldKindId::Choice, "Choice", &ChoiceField::matches_type_name, &make_kind<ChoiceField>, &decode_json_default, &sample_choice},
    {FieldKindId::Currency, "Currency", &CurrencyField::matches_type_name, &make_kind<CurrencyField>, &decode_json_default, &sample_currency},
    {FieldKindId::Other, "Other", &OtherField::matches_type_name, &make_kind<OtherField>, &decode_json_default, &sample_other},
};

// Carries the field's name and primary-key flag into the column, so an override of create_db_field
// only has to decide the type.
DbColumn column(const Field& f, DbColumnType type) { return DbColumn{f.name, type, f.is_primary_key}; }

}  // namespace

// The id is used as an index with no range check, so it must be one of the declared enumerators.
// The reference points into the static table and needs no owner.
const FieldKind& field_kind(FieldKindId id) { return kKinds[static_cast<std::size_t>(id)]; }

// Only String shows its length; for other kinds a length that happens to be set is left out.
std::string DbColumnType::to_string() const {
  switch (kind) {
    case ColumnKind::String:
      return length ? "String(" + std::to_string(*length) + ")" : "String";
    case ColumnKind::Text: return "Text";
    case ColumnKind::Integer: return "Integer";
    case ColumnKind::Boolean: return "Boolean";
    case ColumnKind::Numeric: return "Numeric";
    case ColumnKind::Date: return "Date";
    case ColumnKind::DateTime: return "DateTime";
    case ColumnKind::Time: return "Time";
    case ColumnKind::Interval: return "Interval";
  }
  // The switch names every enumerator, so this is reached only by a value cast from outside the
  // enum. Leaving out a default case lets the compiler warn when a new kind is not handled above.
  return "Text";
}

// ---- Field ----------------------------------------------------------------

std::string Field::encoded_default_value() const { return json::dump(json_ready(default_value)); }

// Serves the kinds whose column is simply the type set in their constructor, such as Boolean and
// Date. The unsized String is a fallback for a field that holds no type.
DbColumn Field::create_db_field() const {
  return column(*this, column_.value_or(DbColumnType{ColumnKind::String, std::nullopt}));
}

namespace {

// The base fields in their declared order, after the kind's tag; a kind's
// own fields follow.
template <class K>
model::Schema<K>& kind_schema(const char* class_name, const char* type_name) {
  // Takes member pointers through K, so K must derive from Field. The name is the only member
  // marked required. Each caller keeps the result in a function-local static, so the definition
  // runs once per class.
  return model::Schema<K>::define(class_name)
      .constant("type_name", Value(type_name)).describe("The field's type (`String`, `Integer`, `Numeric`, `DateTime`, ...); field kinds are told apart by it.")
      .field("name", &K::name).describe("The field's name in its table.").required()
      .field("label", &K::label).describe("The label shown for the field.")
      .field("description", &K::description).describe("Free text about the field.")
      .field("default", &K::default_value).describe("The field's default value in the data source.")
      .field("required_on_create", &K::required_on_create).describe("Whether a record must have a value for it to be created.")
      .field("required_on_update", &K::required_on_update).describe("Whether a record must have a value for it to be updated.")
      .field("readable", &K::readable).describe("Whether the field can be read.")
      .field("creatable", &K::creatable).describe("Whether the field can be set when a record is created.")
      .field("updatable", &K::updatable).describe("Whether the field can be set when a record is updated.")
      .field("queryable", &K::queryable).describe("Whether a filter may name the field.")
      .field("calculated", &K::calculated).describe("Whether the data source works the value out itself.")
      .field("is_primary_key", &K::is_primary_key).describe("Whether the field is (part of) the table's primary key.")
      .field("is_display_field", &K::is_display_field).describe("Whether the field is the one that names a record to users.")
      .field("allow_conversion_to_choice_field", &K::allow_conversion_to_choice_field).describe("Whether choices found for the field later may make it a choice field.")
      .field("context", &K::context).describe("Free data the source keeps with the field, such as the service's own description of it.");
}

}  // namespace

// Turns the class name itself into the schema's name. The type name given must match the kind's
// row in the static table and its tag in model_union.
#define VX_PLAIN_KIND_SCHEMA(Class, TypeName)                                      \
  const model::SchemaBase& Class::model_schema() {                                \
    static const auto& schema = kind_schema<Class>(#Class, TypeName);             \
    return schema;                                                                \
  }

VX_PLAIN_KIND_SCHEMA(BooleanField, "Boolean")
VX_PLAIN_KIND_SCHEMA(IntegerField, "Integer")
VX_PLAIN_KIND_SCHEMA(NumericField, "Numeric")
VX_PLAIN_KIND_SCHEMA(DateField, "Date")
VX_PLAIN_KIND_SCHEMA(TimeField, "Time")
VX_PLAIN_KIND_SCHEMA(DateTimeField, "DateTime")
VX_PLAIN_KIND_SCHEMA(DurationField, "Duration")
VX_PLAIN_KIND_SCHEMA(CurrencyField, "Currency")
VX_PLAIN_KIND_SCHEMA(OtherField, "Other")

#undef VX_PLAIN_KIND_SCHEMA

const model::SchemaBase& StringField::model_schema() {
  // Adds to the shared base fields, so the kind's own key comes after them.
  static const auto& schema = kind_schema<StringField>("StringField", "String")
      .field("max_length", &StringField::max_length).describe("The longest text the field holds; none sets no bound.");
  return schema;
}

const model::SchemaBase& ReferenceField::model_schema() {
  static const auto& schema = kind_schema<ReferenceField>("ReferenceField", "Reference")
      .field("reference_to", &ReferenceField::reference_to).describe("The name of the table the field refers to.");
  return schema;
}

const model::SchemaBase& ListField::model_schema() {
  static const auto& schema = kind_schema<ListField>("ListField", "List")
      .field("reference_to", &ListField::reference_to).describe("The name of the table the list's items refer to.");
  return schema;
}

const model::SchemaBase& ChoiceField::model_schema() {
  // Labels pair with values by position, a link the schema does not enforce; parse_value copes
  // with lists of different lengths.
  static const auto& schema = kind_schema<ChoiceField>("ChoiceField", "Choice")
      .field("values", &ChoiceField::values).describe("The field's choices, in order.")
      .field("labels", &ChoiceField::labels).describe("The label of each choice, in the order of `values`.")
      .field("suggested_choices", &ChoiceField::suggested_choices).describe("Whether the choices are only suggestions, so that other values are taken too.")
      .field("max_length", &ChoiceField::max_length).describe("The longest text a value of the field holds; none sets no bound.");
  return schema;
}

// Reading picks the class by these tags. Each one has to equal the type_name constant in that
// class's schema, so adding a kind means changing the schema, this list and the static table
// together.
const model::UnionBase<Field>& Field::model_union() {
  static const auto& u = model::Union<Field>::define("Field", "type_name")
      .add<StringField>(Value("String"))
      .add<BooleanField>(Value("Boolean"))
      .add<IntegerField>(Value("Integer"))
      .add<NumericField>(Value("Numeric"))
      .add<DateField>(Value("Date"))
      .add<TimeField>(Value("Time"))
      .add<DateTimeField>(Value("DateTime"))
      .add<DurationField>(Value("Duration"))
      .add<ReferenceField>(Value("Reference"))
      .add<ListField>(Value("List"))
      .add<ChoiceField>(Value("Choice"))
      .add<CurrencyField>(Value("Currency"))
      .add<OtherField>(Value("Other"));
  return u;
}

// Defaults and contexts may hold dates, decimals and the like; they are
// written in their JSON forms.
Value Field::to_json() const {
  // The general conversion has to come first: the two entries set afterwards replace its default
  // and context with forms JSON can hold.
  Value out = model::union_to_value<Field>(*this);
  out.as_map().set(Value("default"), json_ready(default_value));
  out.as_map().set(Value("context"), json_ready(map_value(context)));
  return out;
}

// The clone keeps the concrete class and gives the caller an object of its own. Copying does not
// run the construction hook, so it is called explicitly. For a String field with max_length 40,
// that call is what changes the held column from the constructor's Text to String(40).
std::unique_ptr<Field> Field::from_json(const Value& v) {
  auto read = model::from_value_union<Field>(v)->clone();
  // The kind's hook reports its own failure kind (a choice default outside
  // the choices is an invalid value, not a shape problem).
  read->post_init();
  return read;
}

// ---- kinds ----------------------------------------------------------------

#define VX_KIND_BASICS(Class, Id, Column)                                              \
  Class::Class() { column_ = Column; }                                                 \
  const FieldKind& Class::kind() const noexcept { return kKinds[static_cast<std::size_t>(FieldKindId::Id)]; }

// The column argument is wrapped in parentheses because the preprocessor would otherwise split it
// at the comma inside the braces. This is the held type only: Reference, Choice and Currency hold
// an unsized String here but decide on a more exact type in create_db_field.
VX_KIND_BASICS(StringField, String, (DbColumnType{ColumnKind::Text, std::nullopt}))
VX_KIND_BASICS(BooleanField, Boolean, (DbColumnType{ColumnKind::Boolean, std::nullopt}))
VX_KIND_BASICS(IntegerField, Integer, (DbColumnType{ColumnKind::Integer, std::nullopt}))
VX_KIND_BASICS(NumericField, Numeric, (DbColumnType{ColumnKind::Numeric, std::nullopt}))
VX_KIND_BASICS(DateField, Date, (DbColumnType{ColumnKind::Date, std::nullopt}))
VX_KIND_BASICS(TimeField, Time, (DbColumnType{ColumnKind::Time, std::nullopt}))
VX_KIND_BASICS(DateTimeField, DateTime, (DbColumnType{ColumnKind::DateTime, std::nullopt}))
VX_KIND_BASICS(DurationField, Duration, (DbColumnType{ColumnKind::Interval, std::nullopt}))
VX_KIND_BASICS(ReferenceField, Reference, (DbColumnType{ColumnKind::String, std::nullopt}))
VX_KIND_BASICS(ListField, List, (DbColumnType{ColumnKind::Text, std::nullopt}))
VX_KIND_BASICS(ChoiceField, Choice, (DbColumnType{ColumnKind::String, std::nullopt}))
VX_KIND_BASICS(CurrencyField, Currency, (DbColumnType{ColumnKind::String, std::nullopt}))
VX_KIND_BASICS(OtherField, Other, (DbColumnType{ColumnKind::String, std::nullopt}))

#undef VX_KIND_BASICS

bool StringField::matches_type_name(std::string_view w) {
  // These are matched as whole words since several are too short to search for: "id" as a part
  // would also claim "width". Only "phone" and "email" count anywhere in the word, so
  // "mobilephone" is taken as text.
  static constexpr std::array<std::string_view, 12> words{"string", "text", "varchar", "char", "nvarchar", "nchar",
                                                          "ntext",  "uuid", "guid",    "uid",  "id",       "phnumber"};
  return equals_any(w, words) || contains(w, "phone") || contains(w, "email");
}

bool BooleanField::matches_type_name(std::string_view w) {
  // Words like "onoff" and "yesno" are claimed only when they are the whole word, while the parts
  // below also claim longer names such as "activeflag".
  static constexpr std::array<std::string_view, 7> words{"boolean", "bool", "bit", "flag", "onoff", "yesno", "truefalse"};
  static constexpr std::array<std::string_view, 3> parts{"bool", "bit", "flag"};
  return equals_any(w, words) || contains_any(w, parts);
}

bool IntegerField::matches_type_name(std::string_view w) {
  // Searched for anywhere in the word, so sized forms such as "bigint" and "uint32" need no
  // entries of their own.
  static constexpr std::array<std::string_view, 3> parts{"integer", "int", "uint"};
  return contains_any(w, parts);
}

bool NumericField::matches_type_name(std::string_view w) {
  // The tests of different kinds are not exclusive: "decimalamount" passes both this one and
  // Currency's. The order in which a caller tries the kinds therefore matters.
  static constexpr std::array<std::string_view, 6> parts{"numeric", "number", "decimal", "float", "double", "real"};
  return contains_any(w, parts);
}

// The second condition keeps combined words out: "datetime" contains both "date" and "time", so
// DateField and TimeField both refuse it and DateTimeField takes it.
bool DateField::matches_type_name(std::string_view w) { return contains(w, "date") && !contains(w, "time"); }

bool TimeField::matches_type_name(std::string_view w) { return contains(w, "time") && !contains(w, "date"); }

bool DateTimeField::matches_type_name(std::string_view w) { return contains(w, "timestamp") || contains(w, "datetime"); }

bool DurationField::matches_type_name(std::string_view w) {
  static constexpr std::array<std::string_view, 4> parts{"duration", "interval", "timespan", "timeduration"};
  return contains_any(w, parts);
}

bool ReferenceField::matches_type_name(std::string_view w) {
  static constexpr std::array<std::string_view, 3> parts{"reference", "ref", "foreignkey"};
  return contains_any(w, parts);
}

bool ListField::matches_type_name(std::string_view w) {
  static constexpr std::array<std::string_view, 2> parts{"list", "array"};
  return contains_any(w, parts);
}

bool ChoiceField::matches_type_name(std::string_view w) {
  static constexpr std::array<std::string_view, 4> parts{"choice", "enum", "select", "dropdown"};
  return contains_any(w, parts);
}

bool CurrencyField::matches_type_name(std::string_view w) {
  static constexpr std::array<std::string_view, 5> parts{"currency", "money", "price", "cost", "amount"};
  return contains_any(w, parts);
}

bool OtherField::matches_type_name(std::string_view w) { return w == "other"; }

// String: the held column follows the maximum length.
void StringField::set_max_length(std::optional<std::int64_t> length) {
  max_length = length;
  set_column();
}

// Assigning max_length directly leaves the held column as it was until post_init runs;
// set_max_length keeps the two in step. A length of 255 gives String(255), and none gives Text.
void StringField::set_column() {
  column_ = max_length ? DbColumnType{ColumnKind::String, max_length} : DbColumnType{ColumnKind::Text, std::nullopt};
}

// Reads the held column, not max_length. The dereference relies on the constructor having set the
// column, and set_column only ever replaces it with another type.
DbColumn StringField::create_db_field() const { return column(*this, *column_); }

// Numeric and temporal kinds write their defaults in their own text forms.
std::string NumericField::encoded_default_value() const {
  // An absent default becomes empty text, which decode_numeric_default reads back as None. The
  // base version would write JSON text here, which the numeric reader does not expect.
  if (default_value.is_none()) return {};
  return py_str(default_value);
}

std::string DateField::encoded_default_value() const {
  if (default_value.is_none()) return {};
  return isoformat_of_date_like(default_value);
}

std::string DateTimeField::encoded_default_value() const {
  if (default_value.is_none()) return {};
  return isoformat_of_date_like(default_value);
}

std::string TimeField::encoded_default_value() const {
  if (default_value.is_none()) return {};
  // Checked by hand so that a wrong type fails with the same wording as the date kinds, not with
  // whatever as_time would do.
  if (!default_value.is_time()) {
    throw AttributeError("'" + default_value.type_name() + "' object has no attribute 'isoformat'");
  }
  return py_str(default_value.as_time());
}

std::string DurationField::encoded_default_value() const {
  if (default_value.is_none()) return {};
  if (!default_value.is_duration()) {
    throw AttributeError("'" + default_value.type_name() + "' object has no attribute 'total_seconds'");
  }
  // Writes seconds as a decimal number: 1500000 microseconds give "1.5", which
  // decode_duration_default turns back into the same duration.
  return py_float_repr(static_cast<double>(default_value.as_duration().total_microseconds()) / 1e6);
}

// Reference and list kinds.
DbColumn ReferenceField::create_db_field() const { return column(*this, DbColumnType{ColumnKind::String, 64}); }

DbColumn ListField::create_db_field() const { return column(*this, DbColumnType{ColumnKind::Text, std::nullopt}); }

// Choice kind.
void ChoiceField::post_init() {
  // No default is always acceptable, even when the field has no choices. Any other default must
  // equal one of the values as text; labels do not count, and suggested_choices does not relax the
  // rule.
  if (default_value.is_none()) return;
  const bool known = std::any_of(values.begin(), values.end(), [&](const std::string& v) { return default_value == Value(v); });
  if (!known) throw InvalidValueError("Invalid default value '" + py_str(default_value) + "' for choice field.");
}

// Anything that is not text gives false, even an integer Value, since nothing is converted first.
bool ChoiceField::is_integer_string(const Value& value) {
  return value.is_string() && unicode::is_integer_text(value.as_string());
}

DbColumn ChoiceField::create_db_field() const {
  // The emptiness test is needed because all_of is true for an empty list, which would give a
  // field without choices an Integer column.
  const bool all_integers = !values.empty() && std::all_of(values.begin(), values.end(), [](const std::string& v) {
    return is_integer_string(Value(v));
  });
  // Integer choices win over max_length: values "1" and "2" with a maximum length of 10 still give
  // an Integer column.
  if (all_integers) return column(*this, DbColumnType{ColumnKind::Integer, std::nullopt});
  if (max_length) return column(*this, DbColumnType{ColumnKind::String, max_length});
  if (!values.empty()) {
    std::size_t longest = 0;
    // Lengths come from unicode::length and not from the byte count of the string. With the values
    // "open" and "closed" the column becomes String(6).
    for (const auto& v : values) longest = std::max(longest, unicode::length(v));
    return column(*this, DbColumnType{ColumnKind::String, static_cast<std::int64_t>(longest)});
  }
  return column(*this, DbColumnType{ColumnKind::String, 32});
}

// A label past the end of `values` has no value to stand for; the text is
// returned unchanged rather than guessing.
std::string ChoiceField::parse_value(const std::string& value) const {
  // Stored values are tried before labels, which settles text that is both. With values a, b and
  // labels b, c, the text "b" stays "b", while "c" becomes "b".
  if (std::find(values.begin(), values.end(), value) != values.end()) return value;
  if (labels && !labels->empty()) {
    const auto it = std::find(labels->begin(), labels->end(), value);
    if (it != labels->end()) {
      const auto pos = static_cast<std::size_t>(it - labels->begin());
      // There may be more labels than values, so the position has to be checked before it is used
      // as an index.
      if (pos < values.size()) return values[pos];
    }
  }
  return value;
}

DbColumn CurrencyField::create_db_field() const { return column(*this, DbColumnType{ColumnKind::String, 32}); }

DbColumn OtherField::create_db_field() const {
  throw NotImplementedError("Cannot create a database field for an 'other' field type.");
}

}  // namespace vx
