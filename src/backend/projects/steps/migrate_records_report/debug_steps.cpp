/*
 * Turns the details of an applied mapping into readable steps and into a structured debug entry.
 * build_field_mapping_entry fills the plain fields, gets the steps from build_debug_steps, takes
 * names and formulas from the mapping object, and then reads the same details again for the lookup
 * and correlation parts. The keys present in the details decide which kind of steps is written;
 * details that are empty or not a map give none. log_value limits both the length of a shown value
 * and the work of building it.
 */
#include "backend/projects/steps/migrate_records_report/debug_steps.hpp"

#include <array>

#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/lookup/lookup.hpp"
#include "backend/projects/steps/field_mappings/formula.hpp"
#include "backend/projects/steps/field_mappings/id.hpp"
#include "backend/projects/steps/field_mappings/lookup.hpp"
#include "backend/projects/steps/field_mappings/match.hpp"
#include "backend/projects/table_correlation/table_correlation.hpp"

namespace vx::projects {
namespace {

// Once the repr holds this many bytes it certainly holds more code points
// than the cut keeps, so the rest is never built.
constexpr std::size_t kReprByteBudget = 4 * kLogValueLimit + 8;

// A code point takes at most 4 bytes in UTF-8, so more than 4 * limit + 8 bytes means more than
// limit + 2 code points, enough for the cut to fall inside the text.
bool over_budget(const std::string& out) { return out.size() > kReprByteBudget; }

// Appends repr(v) to `out`, stopping early once past the budget. A long text
// is escaped only as far as the cut shows; its quote is still chosen from
// the whole text, as repr chooses it.
void append_bounded_repr(std::string& out, const Value& v) {
  // Nested values append to the same string, so the budget covers the whole repr and not each
  // level by itself.
  if (over_budget(out)) return;
  switch (v.kind()) {
    case ValueKind::String: {
      const std::string& s = v.as_string();
      if (s.size() <= kReprByteBudget) {
        out += py_repr_string(s);
        return;
      }
      // repr picks double quotes only for a text with a single quote and no double quote. Both are
      // looked up in the whole text because the deciding one may lie past the part kept: if the
      // only quote is a single one near the end, the head alone would get the wrong quotes.
      const bool has_single = s.find('\'') != std::string::npos;
      const bool has_double = s.find('"') != std::string::npos;
      std::string head(utf8::first_code_points(s, kLogValueLimit + 1));
      // One more character that makes repr pick the whole text's quote; it
      // lies beyond the cut.
      head += (has_single && !has_double) ? '\'' : '"';
      out += py_repr_string(head);
      return;
    }
    case ValueKind::List: {
      const ValueList& l = v.as_list();
      // Other sequence kinds leave the switch for py_repr at the end, which builds them in full
      // whatever their length.
      if (l.kind != SeqKind::List) break;
      out += '[';
      for (std::size_t i = 0; i < l.items.size() && !over_budget(out); ++i) {
        if (i) out += ", ";
        append_bounded_repr(out, l.items[i]);
      }
      // The bracket is added after an early stop too; by then it lies past the budget and so past
      // the cut.
      out += ']';
      return;
    }
    case ValueKind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        // The check sits between pairs, so a pair once begun still gets its key and colon; the
        // value's own call then stops at once if the key used up the budget.
        if (over_budget(out)) break;
        if (!first) out += ", ";
        first = false;
        append_bounded_repr(out, k);
        out += ": ";
        append_bounded_repr(out, item);
      }
      out += '}';
      return;
    }
    default: break;
  }
  out += py_repr(v);
}

// Plain text form.
std::string text(const Value& v) { return py_str(v); }

// 12,345
std::string grouped(const Value& v) {
  // A count that is not an integer is shown as it stands, without separators.
  if (!v.is_int()) return text(v);
  const std::int64_t n = v.as_int();
  // Negating the lowest int64 would overflow, so n + 1 is negated and the 1 added back as
  // unsigned: -12345 becomes 12344 + 1 = 12345.
  std::string digits = std::to_string(n < 0 ? -(n + 1) + 1ULL : static_cast<unsigned long long>(n));
  std::string out;
  // Five digits give a lead of 2, so "12" and then ",345". A length divisible by three takes a
  // full group first, as a lead of 0 would put a comma in front.
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    out += ',';
    out.append(digits, i, 3);
  }
  return n < 0 ? "-" + out : out;
}

// Null and non-map values both give null, so the result of a find can be passed in unchecked. The
// pointer refers into the value and is valid only as long as that is.
const ValueMap* as_map(const Value* v) { return v != nullptr && v->is_map() ? &v->as_map() : nullptr; }

// A key that holds None counts as absent here, whereas a bare null check on a find result would
// let it through.
bool present(const Value* v) { return v != nullptr && !v->is_none(); }

// "es" unless the count is 1 (1 == 1.0 == True, as the count is compared).
std::string plural(const Value& count) { return count == Value(1) ? "" : "es"; }

bool is_true(const Value* v) { return v != nullptr && v->truthy(); }

// Only a missing key becomes 0; a None that is there is passed on. The static keeps the returned
// reference valid after the call.
const Value& or_zero(const Value* v) {
  static const Value zero(0);
  return v != nullptr ? *v : zero;
}

// A missing key gives an empty name, so the step is still written, with nothing between its
// quotes.
std::string name_of(const ValueMap& m, const char* key) {
  const Value* v = m.find(key);
  return v == nullptr ? std::string() : text(*v);
}

void add(std::vector<DebugStep>& steps, std::string description) { steps.push_back(DebugStep{std::move(description)}); }

// One step per pair, such as "Resolved City = 'Oslo'"; a missing key or a value that is no map
// adds nothing.
void add_resolved(std::vector<DebugStep>& steps, const ValueMap& details, const char* key) {
  const ValueMap* values = as_map(details.find(key));
  if (values == nullptr) return;
  for (const auto& [name, value] : *values) add(steps, "Resolved " + text(name) + " = " + log_value(value));
}

// With match_count 3, cache_hit true and cache_size 12345 this gives "3 matches, cache hit, cache
// size: 12,345". A miss is left unsaid here, while parent_parts spells it out.
std::string lookup_parts(const ValueMap& lookup) {
  const Value& count = or_zero(lookup.find("match_count"));
  std::string out = text(count) + " match" + plural(count);
  if (is_true(lookup.find("cache_hit"))) out += ", cache hit";
  if (const Value* size = lookup.find("cache_size"); present(size)) out += ", cache size: " + grouped(*size);
  return out;
}

// A parent_source_id of "A1" with one match and no cache keys gives "source ID = 'A1', cache miss,
// 1 match".
std::string parent_parts(const ValueMap& parent) {
  std::string out;
  if (const Value* id = parent.find("parent_source_id"); present(id)) out += "source ID = " + log_value(*id) + ", ";
  out += is_true(parent.find("cache_hit")) ? "cache hit" : "cache miss";
  if (const Value* size = parent.find("cache_size"); present(size)) out += ", cache size: " + grouped(*size);
  const Value& count = or_zero(parent.find("match_count"));
  out += ", " + text(count) + " match" + plural(count);
  return out;
}

// The details must hold "lookup", which is dereferenced unchecked; build_debug_steps tests for it
// before calling.
void lookup_steps(std::vector<DebugStep>& steps, const ValueMap& d) {
  std::string first = "Lookup '" + text(*d.find("lookup")) + "'";
  if (const Value* field = d.find("lookup_field"); present(field) && field->truthy()) {
    first += ", field '" + text(*field) + "'";
  }
  add(steps, std::move(first));
  if (const Value* params = d.find("query_params"); params != nullptr) {
    std::string query = "Query: {";
    // Parameters that are not a map still give a step, "Query: {}". A map with Id 5 and Name "x"
    // gives "Query: {Id = 5, Name = 'x'}".
    if (const ValueMap* m = as_map(params)) {
      bool first_param = true;
      for (const auto& [name, value] : *m) {
        if (!first_param) query += ", ";
        first_param = false;
        query += text(name) + " = " + log_value(value);
      }
    }
    add(steps, query + "}");
  }
  // This step is written even when "cached" is missing, which reads as a miss. The count and
  // action steps below depend on their keys being there.
  std::string cache = is_true(d.find("cached")) ? "Cache: hit" : "Cache: miss";
  if (const Value* size = d.find("cache_size"); present(size)) cache += " (cache size: " + grouped(*size) + ")";
  add(steps, std::move(cache));
  if (const Value* count = d.find("match_count")) add(steps, "Found " + text(*count) + " match" + plural(*count));
  if (const Value* action = d.find("action")) add(steps, "Action: " + text(*action));
}

// Needs "correlation" in the details, tested by build_debug_steps. The steps follow the search:
// the source value and how it was resolved, the source lookup, the parents, the target lookup,
// then the outcome.
void correlation_steps(std::vector<DebugStep>& steps, const ValueMap& d) {
  add(steps, "Correlation '" + text(*d.find("correlation")) + "'");
  if (const Value* e = d.find("expression")) add(steps, "Source expression: " + text(*e));
  add_resolved(steps, d, "source_fields");
  add_resolved(steps, d, "variables");
  if (const Value* id = d.find("source_value")) add(steps, "Source ID: " + log_value(*id));
  // An empty map is treated like a missing one; otherwise it would give a step with a blank name
  // and "0 matches".
  if (const ValueMap* m = as_map(d.find("source_lookup")); m != nullptr && !m->empty()) {
    add(steps, "Source lookup '" + name_of(*m, "lookup_name") + "': " + lookup_parts(*m));
  }
  if (const Value* parents = d.find("parent_correlations"); parents != nullptr && parents->is_list()) {
    for (const Value& p : parents->as_list().items) {
      if (!p.is_map()) continue;
      add(steps, "Parent correlation '" + name_of(p.as_map(), "correlation_name") + "': " + parent_parts(p.as_map()));
    }
  }
  if (const ValueMap* m = as_map(d.find("target_lookup")); m != nullptr && !m->empty()) {
    add(steps, "Target lookup '" + name_of(*m, "lookup_name") + "': " + lookup_parts(*m));
  }
  // Hit or miss is told only when the size is known, unlike the cache step of a plain lookup.
  if (const Value* size = d.find("correlation_cache_size"); present(size)) {
    add(steps, std::string(is_true(d.find("cached")) ? "Correlation cache: hit" : "Correlation cache: miss") +
                   " (size: " + grouped(*size) + ")");
  }
  if (const Value* count = d.find("match_count")) {
    add(steps, "Found " + text(*count) + " target match" + plural(*count));
  }
  if (const Value* action = d.find("action")) add(steps, "Action: " + text(*action));
  if (const Value* error = d.find("error")) add(steps, "Error: " + text(*error));
}

constexpr std::size_t kShownMatchKeys = 20;

std::string available_matches(const ValueMap& d, const Value& keys) {
  const std::vector<Value>* items = keys.is_list() ? &keys.as_list().items : nullptr;
  const std::size_t key_count = items != nullptr ? items->size() : 0;
  const Value* count = d.find("match_count");
  // The total prefers match_count, since the list of keys may be shorter than the number of
  // matches; without it the list's own length is used.
  const Value total = count != nullptr ? *count : Value(static_cast<std::int64_t>(key_count));
  std::string shown;
  for (std::size_t i = 0; i < key_count && i < kShownMatchKeys; ++i) {
    if (i) shown += ", ";
    shown += py_repr((*items)[i]);
  }
  // With 25 keys and no match_count, 20 are shown, followed by ", ... (5 more)". The remainder is
  // taken from the total, so a match_count of 100 beside 20 listed keys gives "(80 more)".
  if (total.is_int() && total.as_int() > static_cast<std::int64_t>(kShownMatchKeys)) {
    shown += ", ... (" + std::to_string(total.as_int() - static_cast<std::int64_t>(kShownMatchKeys)) + " more)";
  }
  if (shown.empty()) return "Available matches: none";
  return "Available matches (" + text(total) + "): " + shown;
}

// Needs "expression" in the details. Correlation details may carry that key as well, which is why
// build_debug_steps tests for "correlation" first.
void expression_steps(std::vector<DebugStep>& steps, const ValueMap& d) {
  add(steps, "Expression: " + text(*d.find("expression")));
  add_resolved(steps, d, "source_fields");
  add_resolved(steps, d, "variables");
  if (const Value* v = d.find("source_value")) add(steps, "Match value: " + log_value(*v));
  if (const Value* keys = d.find("match_keys")) add(steps, available_matches(d, *keys));
  if (const Value* action = d.find("action")) add(steps, "Action: " + text(*action));
  if (const Value* error = d.find("error")) add(steps, "Error: " + text(*error));
}

// The query-parameter rule: names and values as plain text, or none.
std::optional<DebugMap<Value>> query_params_of(const ValueMap& m) {
  // A missing, empty or non-map value gives none, although lookup_steps still writes "Query: {}"
  // for the latter two. The values are kept at full length here, not cut by log_value as in the
  // steps.
  const ValueMap* params = as_map(m.find("query_params"));
  if (params == nullptr || params->empty()) return std::nullopt;
  DebugMap<Value> out;
  out.reserve(params->size());
  for (const auto& [name, value] : *params) out.emplace_back(text(name), Value(text(value)));
  return out;
}

// A count of another type is dropped from the structured entry, though the steps may still show it
// as text.
std::optional<std::int64_t> optional_int(const Value* v) {
  if (v == nullptr || !v->is_int()) return std::nullopt;
  return v->as_int();
}

std::int64_t int_or_zero(const Value* v) { return optional_int(v).value_or(0); }

// Correlation searches keep their cache flag under "cache_hit"; the details of a plain lookup use
// "cached", so that one is not built through here.
LookupDebugInfo correlation_lookup(const ValueMap& m, const char* lookup_type) {
  LookupDebugInfo info;
  info.lookup_name = name_of(m, "lookup_name");
  info.lookup_type = lookup_type;
  info.query_params = query_params_of(m);
  info.match_count = int_or_zero(m.find("match_count"));
  info.cache_hit = is_true(m.find("cache_hit"));
  info.cache_size = optional_int(m.find("cache_size"));
  return info;
}

// The first cast that succeeds decides, and a mapping of another type leaves the entry as it was.
// ID and lookup mappings get a relations object even if no correlation or record is found, as
// their expression or field is stored anyway.
void take_mapping_context(FieldMappingDebugEntry& entry, const FieldMapping& mapping) {
  if (const auto* id = dynamic_cast<const IDMapping*>(&mapping)) {
    FieldMappingRelations& relations = entry.relations_to_fill();
    relations.correlation_source_expression = id->source_expression.expression_string;
    if (auto correlation = id->table_correlation()) relations.correlation_name = correlation->name;
    return;
  }
  if (const auto* lookup = dynamic_cast<const LookupMapping*>(&mapping)) {
    FieldMappingRelations& relations = entry.relations_to_fill();
    if (auto related = lookup->related_record()) relations.lookup_name = related->name;
    relations.lookup_field = lookup->lookup_field;
    return;
  }
  if (const auto* formula = dynamic_cast<const FormulaMapping*>(&mapping)) {
    // An empty expression leaves the formula as none, so the entry does not carry an empty text.
    if (!formula->expression.empty()) entry.formula = formula->expression;
    return;
  }
  if (const auto* match = dynamic_cast<const MatchMapping*>(&mapping)) {
    if (!match->source_expression.expression_string.empty()) entry.formula = match->source_expression.expression_string;
  }
}

}  // namespace

std::string log_value(const Value& value) {
  std::string full;
  append_bounded_repr(full, value);
  return utf8::shortened(full, kLogValueLimit);
}

std::vector<DebugStep> build_debug_steps(const Value& details, std::string_view /*type_name*/) {
  std::vector<DebugStep> steps;
  const ValueMap* d = as_map(&details);
  if (d == nullptr || d->empty()) return steps;
  // The first key found wins, so the order matters. Lookup, correlation and expression details can
  // also hold "action", which their own functions write as the last or nearly last step; testing
  // it earlier would reduce them to that one line.
  if (const Value* v = d->find("source_field")) {
    add(steps, "Read source field [" + text(*v) + "]");
  } else if (const Value* v = d->find("variable")) {
    add(steps, "Read mapping variable '" + text(*v) + "'");
  } else if (const Value* v = d->find("procedure_variable")) {
    add(steps, "Read procedure variable '" + text(*v) + "'");
  } else if (const Value* v = d->find("json_path")) {
    add(steps, "Evaluate JSON path: " + text(*v));
  } else if (const Value* v = d->find("constant")) {
    add(steps, "Use constant value: " + log_value(*v));
  } else if (d->find("lookup") != nullptr) {
    lookup_steps(steps, *d);
  } else if (d->find("correlation") != nullptr) {
    correlation_steps(steps, *d);
  } else if (d->find("expression") != nullptr) {
    expression_steps(steps, *d);
  } else if (const Value* v = d->find("action")) {
    add(steps, text(*v));
  }
  return steps;
}

FieldMappingDebugEntry build_field_mapping_entry(std::int64_t group_index, const std::string& field_name,
                                                 const std::string& type_name, const Value& value,
                                                 const Value& details, const FieldMapping* field_mapping) {
  FieldMappingDebugEntry entry;
  entry.field_name = field_name;
  entry.mapping_type = type_name;
  entry.group_index = group_index;
  // A None result leaves result_value unset, which tells it apart from a text that reads 'None'.
  if (!value.is_none()) entry.result_value = log_value(value);
  entry.steps = build_debug_steps(details, type_name);
  if (field_mapping != nullptr) take_mapping_context(entry, *field_mapping);
  const ValueMap* d = as_map(&details);
  // The mapping's context is taken before this return, so an entry without details still carries
  // its lookup name or formula.
  if (d == nullptr || d->empty()) return entry;
  // lookup_type keeps its default "lookup" here; the two correlation searches below pass their own
  // type.
  if (const Value* lookup = d->find("lookup")) {
    LookupDebugInfo info;
    info.lookup_name = text(*lookup);
    info.query_params = query_params_of(*d);
    info.match_count = int_or_zero(d->find("match_count"));
    info.cache_hit = is_true(d->find("cached"));
    info.cache_size = optional_int(d->find("cache_size"));
    entry.relations_to_fill().lookup_debug = std::move(info);
  }
  if (d->find("correlation") != nullptr) {
    if (const ValueMap* m = as_map(d->find("source_lookup")); m != nullptr && !m->empty()) {
      // relations_to_fill returns the object take_mapping_context may already have made, so the
      // names set there stay beside these results.
      entry.relations_to_fill().correlation_source_lookup = correlation_lookup(*m, "source_correlation");
    }
    if (const ValueMap* m = as_map(d->find("target_lookup")); m != nullptr && !m->empty()) {
      entry.relations_to_fill().correlation_target_lookup = correlation_lookup(*m, "target_correlation");
    }
    if (const Value* parents = d->find("parent_correlations"); parents != nullptr && parents->is_list()) {
      for (const Value& p : parents->as_list().items) {
        if (!p.is_map()) continue;
        const ValueMap& m = p.as_map();
        ParentCorrelationDebugInfo parent;
        parent.correlation_name = name_of(m, "correlation_name");
        // The ID is stored as plain text at full length, while the step for the same parent shows
        // its shortened repr.
        if (const Value* id = m.find("parent_source_id"); present(id)) parent.parent_source_id = text(*id);
        parent.cache_hit = is_true(m.find("cache_hit"));
        parent.cache_size = optional_int(m.find("cache_size"));
        parent.match_count = int_or_zero(m.find("match_count"));
        entry.relations_to_fill().parent_correlations.push_back(std::move(parent));
      }
    }
  }
  return entry;
}

}  // namespace vx::projects
