#include "backend/projects/variables.hpp"

#include <algorithm>
#include <utility>

#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/data_model/surrogate_text.hpp"
#include "backend/projects/expression.hpp"
#include "backend/python/python_object.hpp"
#include "backend/util/utils.hpp"

namespace vx::projects {

namespace {

bool is_empty_text(const Value& v) { return v.is_string() && v.as_string().empty(); }

// The text with a lone surrogate (as UTF-8 with the surrogate encoded) that
// `value` is, as a Python str that stayed a Python object, or that such an
// object (a tuple, a dict's view) holds; with `nested`, also one such object
// among its lists' items and its mappings' keys and values. None when there
// is none.
std::optional<std::string> lone_surrogate_text_of(const Value& value, bool nested) {
  if (value.is_object()) return python::lone_surrogate_text(value);
  if (!nested) return std::nullopt;
  if (value.is_list()) {
    for (const Value& item : value.as_list().items) {
      if (auto text = lone_surrogate_text_of(item, true)) return text;
    }
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (auto text = lone_surrogate_text_of(key, true)) return text;
      if (auto text = lone_surrogate_text_of(item, true)) return text;
    }
  }
  return std::nullopt;
}

// Why `value` has no form a typed variable `name` keeps: it is or holds
// (inside its lists and mappings, or inside an object left to Python) an
// iterator or a function, whose str() is its address, or bytes that are not
// UTF-8, whose str() shows their escapes. `whole` is the value given, which
// the message shows. None when it has one.
std::optional<std::string> no_text_form_of(const std::string& name, const Value& value, const Value& whole) {
  const std::string subject = "variable '" + name + "'";
  if (value.is_bytes()) {
    if (utf8::is_strict(value.as_bytes().data)) return std::nullopt;
    return bytes_text_message(subject, py_str(whole), py_repr(value));
  }
  if (value.is_object()) {
    if (std::optional<std::string> bytes = python::bytes_without_text_in(value)) {
      return bytes_text_message(subject, py_str(whole), *bytes);
    }
    if (std::optional<python::Valueless> valueless = python::valueless_in(value)) {
      return valueless_message(subject, valueless->iterator, valueless->type);
    }
  } else if (value.is_list()) {
    for (const Value& item : value.as_list().items) {
      if (auto failure = no_text_form_of(name, item, whole)) return failure;
    }
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (auto failure = no_text_form_of(name, key, whole)) return failure;
      if (auto failure = no_text_form_of(name, item, whole)) return failure;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string new_variable_id() { return id_generator(); }

// ---- descriptions -------------------------------------------------------------

Value data_type_schema_ref(model::JsonSchemaBuilder& b) {
  return model::detail::self_read_ref(b, "DataType", [](model::JsonSchemaBuilder&) {
    std::vector<std::string_view> names;
    for (const DataType* t : DataTypes::literal_values()) names.push_back(t->name());
    Value properties = Value::map();
    Value name = model::detail::json_enum(names);
    name.as_map().set(Value("description"), Value("The data type's name."));
    properties.as_map().set(Value("name"), std::move(name));
    Value out = model::detail::json_type("object");
    out.as_map().set(Value("title"), Value("DataType"));
    out.as_map().set(Value("properties"), std::move(properties));
    out.as_map().set(Value("required"), Value::list({Value("name")}));
    return out;
  });
}

Value variable_schema(model::JsonSchemaBuilder& b) {
  using model::detail::json_nullable;
  using model::detail::json_type;
  const auto described = [](Value schema, const char* text) {
    schema.as_map().set(Value("description"), Value(text));
    return schema;
  };
  Value properties = Value::map();
  ValueMap& p = properties.as_map();
  p.set(Value("id"), described(json_type("string"), "The variable's id; a new one is made when it is left out."));
  p.set(Value("name"), described(json_type("string"), "The name formulas and templates refer to the variable by."));
  p.set(Value("data_type"), described(data_type_schema_ref(b), "The type of the variable's value."));
  p.set(Value("calculation"), described(json_nullable(json_type("string")), "A formula the variable's value is worked out with."));
  // Kept as given; the data type decodes the value.
  p.set(Value("default"), described(Value::map(), "The value the variable starts with and is reset to."));
  p.set(Value("value"), described(Value::map(), "The variable's value, read as its data type reads it."));
  Value flag = json_type("boolean");
  flag.as_map().set(Value("default"), Value(false));
  p.set(Value("is_system"), described(flag, "Whether the variable is one the system fills in itself."));
  p.set(Value("override_enabled"), described(flag, "For a system variable: keep its value as it is when the variables are reset."));
  Value out = json_type("object");
  out.as_map().set(Value("title"), Value("Variable"));
  out.as_map().set(Value("properties"), std::move(properties));
  out.as_map().set(Value("required"), Value::list({Value("name"), Value("data_type")}));
  return out;
}

Value variable_schema_ref(model::JsonSchemaBuilder& b) {
  return model::detail::self_read_ref(b, "Variable", [](model::JsonSchemaBuilder& inner) { return variable_schema(inner); });
}

// ---- VariableSet ------------------------------------------------------------

bool VariableSet::insert(const VariablePtr& v) {
  if (!v || contains(v->id)) return false;
  items_.push_back(v);
  return true;
}

void VariableSet::merge(const VariableSet& other) {
  for (const auto& v : other.items_) insert(v);
}

bool VariableSet::contains(std::string_view id) const {
  return std::any_of(items_.begin(), items_.end(), [&](const VariablePtr& v) { return v->id == id; });
}

// ---- Variable ---------------------------------------------------------------

Variable::Variable(VariableInit init)
    : id(init.id ? std::move(*init.id) : new_variable_id()),
      name(std::move(init.name)),
      data_type(std::move(init.data_type)),
      calculation(std::move(init.calculation)),
      default_value(std::move(init.default_value)),
      is_system(init.is_system),
      override_enabled(init.override_enabled) {
  if (!data_type) throw ValidationError("Variable", {model::Issue{{std::string("data_type")}, "Field required", "missing"}});
  // A value or default that does not decode leaves the variable empty;
  // anything else that goes wrong is a real failure.
  const auto absorb = [&](const Value& given) {
    try {
      set(given);
    } catch (const InvalidValueError&) {
      value = Value();
    } catch (const std::exception& e) {
      if (!data_type->is_parse_failure(e)) throw;
      value = Value();
    }
  };
  if (!default_value.is_none()) absorb(default_value);
  if (!init.value.is_none()) absorb(init.value);
}

void Variable::set(const Value& new_value, bool from_record_data) {
  if (new_value.is_none() || (is_empty_text(new_value) && data_type->name() != "string")) {
    value = Value();
    return;
  }
  // Python text with a lone surrogate has no text form: the string type
  // would keep the characters of its escape in its place (its str(), and
  // the str() of lists and mappings holding it, show it so), and every
  // other typed decoder would refuse it as no text, or leave the variable
  // without a value, never naming it. Only "other" keeps it as given.
  const std::string_view type = data_type->name();
  if (type != OtherType::kName) {
    if (std::optional<std::string> text = lone_surrogate_text_of(new_value, type == StringType::kName)) {
      throw NoTextFormError(variable_surrogate_failure(name, *text));
    }
    // Nor has an iterator, a function or bytes that are not UTF-8: the
    // string type would keep their str() (an address, escapes) instead.
    if (std::optional<std::string> failure = no_text_form_of(name, new_value, new_value)) {
      throw NoTextFormError(*failure);
    }
  }
  // Bytes that are UTF-8 are the text they are, as a text field takes them,
  // not their display text.
  const bool as_text = new_value.is_bytes() && (type == StringType::kName || type == ListType::kName);
  const Value given = as_text ? Value(new_value.as_bytes().data) : new_value;
  const auto decode = [&](const Value& v) {
    return from_record_data ? data_type->str_decode_record_data(v) : data_type->str_decode(v);
  };
  if (data_type->validate(given)) {
    value = decode(given);
    return;
  }
  Value decoded;
  try {
    decoded = decode(given);
  } catch (const TypeError& e) {
    // A value its type takes no decoding from (a mapping given to a list):
    // the same kind of failure, its words naming the value and the variable.
    throw TypeError(refusal(new_value, e.what()));
  }
  if (!data_type->validate(decoded)) {
    throw InvalidValueError("Invalid value given for " + data_type->repr() + " - '" + py_str(new_value) + "'.");
  }
  value = std::move(decoded);
}

std::string Variable::refusal(const Value& given, std::string_view cause) const {
  return "Invalid value given for " + data_type->repr() + " - '" + py_str(given) + "' of variable '" + name + "'" +
         (cause.empty() ? std::string(".") : ": " + std::string(cause));
}

std::string Variable::str_value() const {
  if (value.is_none()) return {};
  return data_type->str_encode(value);
}

void Variable::reset() {
  if (is_system && override_enabled) return;
  if (!default_value.is_none()) set(default_value);
}

bool Variable::equals(const ObjectBase& other) const {
  const auto* v = dynamic_cast<const Variable*>(&other);
  return v && v->id == id;
}

std::string Variable::to_string() const {
  std::string shown;
  const std::string_view type = data_type->name();
  if (type == "list") {
    const std::size_t n = value.is_list() ? value.as_list().items.size() : (value.is_map() ? value.as_map().size() : 0);
    shown = std::to_string(n) + " items";
  } else if (type == "other" || type == "file") {
    shown = py_repr(value);
  } else {
    shown = str_value();
  }
  return "Variable(name='" + name + "', data_type='" + std::string(type) + "', id='" + id + "', calculation='" +
         (calculation ? *calculation : std::string("None")) + "', value='" + shown + "')";
}

Value Variable::to_json() const {
  Value out = Value::map();
  auto& m = out.as_map();
  m.set("id", id);
  m.set("name", name);
  Value type = Value::map();
  type.as_map().set("name", std::string(data_type->name()));
  m.set("data_type", std::move(type));
  m.set("calculation", opt_text(calculation));
  m.set("default", json_ready(data_type->to_json(default_value)));
  m.set("value", json_ready(data_type->to_json(value)));
  m.set("is_system", is_system);
  m.set("override_enabled", override_enabled);
  return out;
}

VariablePtr Variable::from_json(const Value& v, const VariableTypeResolver& resolve) {
  FormReader r("Variable", v);
  VariableInit init;
  init.id = r.optional_string("id");
  if (r.has("id") && r.raw("id")->is_none()) r.problem("id", "Input should be a valid string", "string_type");
  init.name = r.required_string("name");
  if (const Value* t = r.raw("data_type")) {
    FormReader tr = r.nested("data_type", *t);
    const std::string type_name = tr.required_string("name");
    if (tr.ok()) {
      try {
        init.data_type = resolve(type_name);
      } catch (const ValueError&) {
        tr.problem("name", "Input tag " + py_repr(Value(type_name)) +
                               " found using 'name' does not match any of the expected tags",
                   "union_tag_invalid");
      }
    }
  } else if (r.object()) {
    r.problem("data_type", "Field required", "missing");
  }
  init.calculation = r.optional_string("calculation");
  init.default_value = r.any("default");
  init.value = r.any("value");
  init.is_system = r.boolean("is_system", false);
  init.override_enabled = r.boolean("override_enabled", false);
  r.finish();
  return make(std::move(init));
}

// ---- ValueOrFormula ------------------------------------------------------------

ValueOrFormula ValueOrFormula::constant(Value value) {
  ValueOrFormula out;
  out.value = std::move(value);
  return out;
}

ValueOrFormula ValueOrFormula::formula(std::string text) {
  ValueOrFormula out;
  out.assignment = std::move(text);
  return out;
}

Value ValueOrFormula::fetch(const std::vector<VariablePtr>& variables) const {
  if (!assignment) return value;
  // A formula that is a variable's name gives that variable's value (the
  // last of the name, as the scope below keeps it) without building the
  // scope: lookups ask this once or more per source record.
  for (auto it = variables.rbegin(); it != variables.rend(); ++it) {
    if (*it && (*it)->name == *assignment) return (*it)->value;
  }
  ValueMap scope;
  scope.reserve(variables.size());
  for (const auto& v : variables) {
    if (v) scope.set(Value(v->name), v->value);
  }
  return fetch_in(scope);
}

Value ValueOrFormula::fetch_in(const ValueMap& scope) const {
  if (!assignment) return value;
  if (const Value* named = scope.find(std::string_view(*assignment))) return *named;
  return make_expression(*assignment)->evaluate(nullptr, &scope);
}

namespace {

ValueOrFormula formula_from(const Value& text) {
  if (!text.is_string()) throw ValidationError("ValueOrFormula", {model::Issue{{std::string("assignment")}, "Input should be a valid string", "string_type"}});
  return ValueOrFormula::formula(text.as_string());
}

}  // namespace

ValueOrFormula ValueOrFormula::load_from_dict(const ValueMap& d) {
  const Value* type = d.find(std::string_view("type"));
  const Value* str_value = d.find(std::string_view("str_value"));
  if (type && str_value) {
    if (*type == Value("value")) return constant(*str_value);
    return formula_from(*str_value);
  }
  if (d.empty()) throw InvalidValueError("Empty dictionary given for ValueOrFormula.");
  const auto& [key, entry] = d.entries().front();
  if (key == Value("assignment") || key == Value("variable")) return formula_from(entry);
  if (key == Value("value")) return constant(entry);
  throw InvalidValueError("Invalid key '" + py_str(key) + "' given for ValueOrFormula dictionary.");
}

ValueOrFormula ValueOrFormula::load_from_dict_or_constant(const Value& source) {
  if (source.is_map() && source.as_map().size() == 1) {
    const Value& key = source.as_map().entries().front().first;
    if (key == Value("assignment") || key == Value("value")) return load_from_dict(source.as_map());
  }
  if (source.is_string()) {
    Value parsed;
    try {
      parsed = json::parse(source.as_string());
    } catch (const ValueError&) {
      return constant(source);
    }
    return load_from_dict_or_constant(parsed);
  }
  return constant(source);
}

bool ValueOrFormula::is_empty() const {
  if (assignment) return assignment->empty();
  return value.is_none() || is_empty_text(value);
}

ValueMap ValueOrFormula::to_dictionary() const {
  ValueMap out;
  if (assignment) {
    out.set(Value("assignment"), Value(*assignment));
  } else {
    out.set(Value("value"), value);
  }
  return out;
}

VariableSet ValueOrFormula::uses_variables(const std::vector<VariablePtr>& possible_variables) const {
  if (assignment) return make_expression(*assignment)->uses_variables(possible_variables);
  VariableSet out;
  if (!value.is_string()) return out;
  const std::string& text = value.as_string();
  for (const auto& v : possible_variables) {
    if (v && text.find("<" + v->name + ">") != std::string::npos) out.insert(v);
  }
  return out;
}

std::string ValueOrFormula::to_string() const {
  if (assignment) return "ValueOrFormula(assignment=" + py_repr(Value(*assignment)) + ")";
  return "ValueOrFormula(value=" + py_repr(value) + ")";
}

bool ValueOrFormula::truthy() const {
  if (assignment) return !assignment->empty();
  return value.truthy();
}

const model::SchemaBase& ValueOrFormula::model_schema() {
  using V = ValueOrFormula;
  static const auto& schema = model::Schema<V>::define("ValueOrFormula")
      .field("value", &V::value).describe("The constant, used when there is no formula.")
      .field("assignment", &V::assignment).describe("A formula whose value is used instead of the constant.")
      .field("schema_version", &V::schema_version).describe("The form the value is stored in.");
  return schema;
}

// The constant may hold dates, decimals and the like; they are written in
// their JSON forms.
Value ValueOrFormula::to_json() const {
  Value out = model::to_value(*this);
  out.as_map().set(Value("value"), json_ready(value));
  return out;
}

ValueOrFormula ValueOrFormula::from_json(const Value& v) { return model::from_value<ValueOrFormula>(v); }

// ---- collection ----------------------------------------------------------------

VariableSet collect_variables(const Value& obj) {
  VariableSet out;
  switch (obj.kind()) {
    case ValueKind::Object:
      if (auto v = std::dynamic_pointer_cast<Variable>(obj.as_object())) out.insert(v);
      break;
    case ValueKind::List:
      for (const auto& item : obj.as_list().items) out.merge(collect_variables(item));
      break;
    case ValueKind::Map:
      for (const auto& [key, item] : obj.as_map()) out.merge(collect_variables(item));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace vx::projects
