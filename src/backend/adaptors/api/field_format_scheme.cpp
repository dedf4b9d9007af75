/*
 * Rewrites record values by rules: each row pairs a condition on a field with a format for its
 * value, and the first row whose condition holds supplies the new value. Conditions see just the
 * field's variables; `value` joins them after a row has been chosen, for the format formula.
 * `apply_to_field` handles one value, while `apply` is a batch of one over `apply_many`, which
 * evaluates conditions once per field and keeps each record's error apart. The GIL is taken before
 * formulas run, and not at all when there are no rows.
 */
#include "backend/adaptors/api/field_format_scheme.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "backend/core/errors.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/table.hpp"
#include "backend/python/gil.hpp"
#include "backend/util/utils.hpp"

namespace vx::model {

// Accepts two stored forms, a bare formula text or a full expression record. On a failed read
// `out` is left as it was, since it is assigned after the checks have passed.
bool Codec<adaptors::api::FieldFormatFormula, void>::read(const Value& v, adaptors::api::FieldFormatFormula& out,
                                                          ReadContext& ctx) {
  if (v.is_string()) {
    out = adaptors::api::FieldFormatFormula(v.as_string());
    return true;
  }
  if (!v.is_map()) {
    ctx.error("Input should be a formula text or a valid dictionary or instance of Expression", "model_type");
    return false;
  }
  formula::ExpressionRecord stored;
  if (!Codec<formula::ExpressionRecord>::read(v, stored, ctx)) return false;
  // The constructor compiles the text but fills in just `expression_string`, so the whole record
  // is put back on the next line; otherwise the record's other members would be lost when it is
  // written again.
  out = adaptors::api::FieldFormatFormula(stored.expression_string);
  out.stored = std::move(stored);
  return true;
}

// Writes the record form even when a bare text was read; the compiled formula is not stored.
Value Codec<adaptors::api::FieldFormatFormula, void>::write(const adaptors::api::FieldFormatFormula& f) {
  return Codec<formula::ExpressionRecord>::write(f.stored);
}

}  // namespace vx::model

namespace vx::adaptors::api {
namespace {

// The first row whose condition holds for the field, or none.
const FieldFormatRow* matching_row(const std::vector<FieldFormatRow>& rows, const ValueMap& condition_vars) {
  // Row order decides: if rows 2 and 3 both hold, row 2 is returned and the condition of row 3 is
  // not evaluated.
  for (const auto& row : rows) {
    if (row.condition.compiled->evaluate(nullptr, &condition_vars).truthy()) return &row;
  }
  return nullptr;
}

// `value_slot` must point at the `value` entry inside `format_vars`; writing through it spares a
// map lookup for each value.
Value format_with(const FieldFormatRow& row, ValueMap& format_vars, Value* value_slot, const Value& value) {
  *value_slot = value;
  return row.format.compiled->evaluate(nullptr, &format_vars);
}

[[noreturn]] void field_not_found(const Value& key, const Table& table) {
  throw ValueError("Field '" + (key.is_string() ? key.as_string() : py_str(key)) + "' not found in table '" +
                   table.name + "'.");
}

const Field& table_field(const Table& table, const Value& key) {
  // A key that is not a string cannot name a field and ends in the same error as an unknown name.
  const Field* field = key.is_string() ? table.fields.find(key.as_string()) : nullptr;
  if (field == nullptr) field_not_found(key, table);
  return *field;
}

// One field's state within a batch: its matching row (or the condition's
// failure), and the variables its format formula reads.
struct FieldState {
  // Null means that no row applies and values pass through unchanged.
  const FieldFormatRow* row = nullptr;
  // Kept instead of thrown at once, so it can be raised again for each record that holds the
  // field.
  std::exception_ptr condition_error;
  ValueMap format_vars;
  // Points into `format_vars`, so nothing may be added to that map once this is set.
  Value* value_slot = nullptr;
};

}  // namespace

// An absent label or description becomes null and an absent `api_object` an empty map, so formulas
// find the same names for every field.
ValueMap field_format_variables(const Field& field) {
  ValueMap vars;
  vars.set(Value("name"), Value(field.name));
  vars.set(Value("label"), field.label ? Value(*field.label) : Value());
  vars.set(Value("description"), field.description ? Value(*field.description) : Value());
  vars.set(Value("type_name"), Value(std::string(field.type_name())));
  const Value* api_object = field.context.find("api_object");
  vars.set(Value("api_object"), api_object != nullptr ? *api_object : Value::map());
  return vars;
}

// The text is copied for compiling and moved into `stored` afterwards; initialisers run before the
// body, so the order holds.
FieldFormatFormula::FieldFormatFormula(std::string expression_string)
    : compiled(std::make_shared<const formula::Expression>(expression_string)) {
  stored.expression_string = std::move(expression_string);
}

FieldFormatScheme::FieldFormatScheme() : id(id_generator()) {}

// Errors from a condition or format go straight to the caller.
Value FieldFormatScheme::apply_to_field(const Field& field, const Value& value) const {
  if (rows.empty()) return value;
  python::Gil gil;
  ValueMap vars = field_format_variables(field);
  const FieldFormatRow* row = matching_row(rows, vars);
  if (row == nullptr) return value;
  // Set after matching, so a condition cannot depend on the value.
  vars.set(Value("value"), Value());
  return format_with(*row, vars, vars.find("value"), value);
}

bool FieldFormatScheme::formats_field(const Field& field) const {
  if (rows.empty()) return false;
  python::Gil gil;
  try {
    return matching_row(rows, field_format_variables(field)) != nullptr;
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (...) {
    // A failing condition counts as formatting, because applying the scheme to this field would
    // raise that error and not pass the value through.
    return true;
  }
}

ValueMap FieldFormatScheme::apply(const Table& table, const ValueMap& record_data) const {
  auto results = apply_many(table, std::span<const ValueMap>(&record_data, 1));
  // The batch call stores errors instead of throwing them; one record gives exactly one result, so
  // `front()` exists.
  if (results.front().error) std::rethrow_exception(results.front().error);
  return std::move(results.front().data);
}

// Results line up with `records` by index, and each carries either data or an error. One failing
// record does not stop the others.
std::vector<FieldFormatResult> FieldFormatScheme::apply_many(const Table& table,
                                                             std::span<const ValueMap> records) const {
  std::vector<FieldFormatResult> results(records.size());
  std::optional<python::Gil> gil;
  // Held for the whole batch instead of being taken again for each value.
  if (!rows.empty()) gil.emplace();
  // Pointers to these states are kept in `by_position`; an `unordered_map` does not move its
  // elements when it grows, so they stay valid.
  std::unordered_map<std::string, FieldState> states;
  // The records of one table mostly hold their keys in one order: the state
  // of each position is remembered with its key, so a record in that order
  // needs one text comparison per field.
  std::vector<std::pair<std::string, FieldState*>> by_position;
  auto state_of = [&](const Value& key, std::size_t position) -> FieldState& {
    // After a first record with keys `id, name`, a second in that order matches here twice. One
    // with `name, id` misses at both positions and goes through the table and `states`, without
    // evaluating conditions again.
    if (position < by_position.size() && key.is_string() && by_position[position].first == key.as_string()) {
      return *by_position[position].second;
    }
    // Runs even without rows, so an unknown field fails its record under an empty scheme too.
    const Field& field = table_field(table, key);
    auto [it, fresh] = states.try_emplace(field.name);
    FieldState& state = it->second;
    if (fresh) {
      state.format_vars = field_format_variables(field);
      if (!rows.empty()) {
        try {
          state.row = matching_row(rows, state.format_vars);
        } catch (...) {
          state.condition_error = std::current_exception();
        }
      }
      // The entry is created before its address is taken, and after the conditions have been
      // evaluated.
      state.format_vars.set(Value("value"), Value());
      state.value_slot = state.format_vars.find("value");
    }
    // Remembers the first field seen at each position; later records do not replace it.
    if (position == by_position.size()) by_position.emplace_back(field.name, &state);
    return state;
  };
  for (std::size_t r = 0; r < records.size(); ++r) {
    try {
      std::vector<ValueMap::Entry> entries;
      entries.reserve(records[r].size());
      std::size_t position = 0;
      for (const auto& [key, value] : records[r]) {
        FieldState& state = state_of(key, position++);
        // Fails just the records that hold this field; a record without it is still formatted.
        if (state.condition_error) std::rethrow_exception(state.condition_error);
        entries.emplace_back(key, state.row != nullptr ? format_with(*state.row, state.format_vars, state.value_slot,
                                                                     value)
                                                       : value);
      }
      // The keys are those of one mapping, so they are distinct.
      results[r].data = ValueMap::from_entries(std::move(entries));
    } catch (...) {
      // The entries gathered so far are dropped, so a failed record has no partial data.
      results[r].error = std::current_exception();
    }
  }
  return results;
}

// The static is initialised on the first call and shared afterwards. A row needs both formulas,
// while its label may be left out.
const model::SchemaBase& FieldFormatRow::model_schema() {
  using R = FieldFormatRow;
  static const auto& schema = model::Schema<R>::define("FieldFormatRow")
                                  .field("label", &R::label).describe("The row's label, shown when an endpoint is tried out.")
                                  .field("condition", &R::condition).describe("The formula that says whether the row applies to a field.").required()
                                  .field("format", &R::format).describe("The formula that gives the field's new value.").required()
                                  .field("schema_version", &R::schema_version).describe("The form the row is stored in.");
  return schema;
}

// `id` is optional because the constructor has already made one, which a stored id replaces. The
// order of `rows` is part of the scheme's meaning, as matching stops at the first hit.
const model::SchemaBase& FieldFormatScheme::model_schema() {
  using S = FieldFormatScheme;
  static const auto& schema = model::Schema<S>::define("FieldFormatScheme")
                                  .field("id", &S::id).describe("The scheme's id, which write endpoints name it by; a new one is made when it is left out.")
                                  .field("name", &S::name).describe("The scheme's name.").required()
                                  .field("rows", &S::rows).describe("The rules, in order; the first that applies to a field formats it.")
                                  .field("schema_version", &S::schema_version).describe("The form the scheme is stored in.");
  return schema;
}

}  // namespace vx::adaptors::api
