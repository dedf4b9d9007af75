#include "backend/data_model/table_relationships.hpp"

#include <algorithm>

#include "backend/core/value_map.hpp"
#include "backend/data_model/json_form.hpp"

namespace vx {

namespace {

constexpr std::string_view kCardinalities[] = {"one-to-one", "one-to-many", "many-to-one", "many-to-many"};

Cardinality read_cardinality(FormReader& r) {
  const Value* v = r.raw("cardinality");
  if (!v) {
    if (r.object()) r.problem("cardinality", "Field required", "missing");
    return std::nullopt;
  }
  if (v->is_none()) return std::nullopt;
  if (v->is_string() && is_cardinality(v->as_string())) return v->as_string();
  r.problem("cardinality", "Input should be 'one-to-one', 'one-to-many', 'many-to-one' or 'many-to-many'",
            "literal_error");
  return std::nullopt;
}

std::string required_key_text(FormReader& r, std::string_view key) {
  if (r.object() && !r.has(key)) {
    r.problem(key, "Field required", "missing");
    return {};
  }
  return r.required_string(key);
}

TableRelationships read_relationships(FormReader& r) {
  TableRelationships out(r.required_string("table_name"));
  if (const Value* outgoing = r.raw("outgoing")) {
    if (!outgoing->is_map()) {
      r.problem("outgoing", "Input should be a valid dictionary");
    } else {
      FormReader section = r.nested("outgoing", *outgoing);
      for (const auto& [key, entry] : outgoing->as_map()) {
        if (!key.is_string()) {
          section.problem("[key]", "Input should be a valid string");
          continue;
        }
        FormReader e = section.nested(key.as_string(), entry);
        OutgoingEntry item{required_key_text(e, "target_table"), read_cardinality(e)};
        out.outgoing.emplace_back(key.as_string(), std::move(item));
      }
    }
  }
  if (const Value* incoming = r.raw("incoming")) {
    if (!incoming->is_map()) {
      r.problem("incoming", "Input should be a valid dictionary");
    } else {
      FormReader section = r.nested("incoming", *incoming);
      for (const auto& [key, entries] : incoming->as_map()) {
        if (!key.is_string()) {
          section.problem("[key]", "Input should be a valid string");
          continue;
        }
        if (!entries.is_list()) {
          section.problem(key.as_string(), "Input should be a valid list");
          continue;
        }
        std::vector<IncomingEntry> list;
        const auto& items = entries.as_list().items;
        for (std::size_t i = 0; i < items.size(); ++i) {
          FormReader e = section.nested(key.as_string(), static_cast<std::int64_t>(i), items[i]);
          list.push_back(IncomingEntry{required_key_text(e, "field"), read_cardinality(e)});
        }
        out.incoming.emplace_back(key.as_string(), std::move(list));
      }
    }
  }
  return out;
}

Value write_relationships(const TableRelationships& t) {
  Value out = Value::map();
  auto& m = out.as_map();
  m.set("table_name", t.table_name);
  Value outgoing = Value::map();
  for (const auto& [field, entry] : t.outgoing) {
    Value e = Value::map();
    e.as_map().set("target_table", entry.target_table);
    e.as_map().set("cardinality", opt_text(entry.cardinality));
    outgoing.as_map().set(field, std::move(e));
  }
  m.set("outgoing", std::move(outgoing));
  Value incoming = Value::map();
  for (const auto& [table, entries] : t.incoming) {
    std::vector<Value> list;
    for (const auto& entry : entries) {
      Value e = Value::map();
      e.as_map().set("field", entry.field);
      e.as_map().set("cardinality", opt_text(entry.cardinality));
      list.push_back(std::move(e));
    }
    incoming.as_map().set(table, Value::list(std::move(list)));
  }
  m.set("incoming", std::move(incoming));
  return out;
}

}  // namespace

bool is_cardinality(std::string_view text) noexcept {
  return std::find(std::begin(kCardinalities), std::end(kCardinalities), text) != std::end(kCardinalities);
}

void TableRelationships::add_outgoing(const std::string& field_name, const std::string& target_table,
                                      Cardinality cardinality) {
  for (auto& [field, entry] : outgoing) {
    if (field == field_name) {
      entry = OutgoingEntry{target_table, std::move(cardinality)};
      return;
    }
  }
  outgoing.emplace_back(field_name, OutgoingEntry{target_table, std::move(cardinality)});
}

void TableRelationships::add_incoming(const std::string& source_table, const std::string& field_name,
                                      Cardinality cardinality) {
  auto it = std::find_if(incoming.begin(), incoming.end(), [&](const auto& e) { return e.first == source_table; });
  if (it == incoming.end()) {
    incoming.emplace_back(source_table, std::vector<IncomingEntry>{});
    it = std::prev(incoming.end());
  }
  auto& list = it->second;
  const bool known = std::any_of(list.begin(), list.end(), [&](const IncomingEntry& e) { return e.field == field_name; });
  if (!known) list.push_back(IncomingEntry{field_name, std::move(cardinality)});
}

std::set<std::string> TableRelationships::get_all_related_tables() const {
  std::set<std::string> out;
  for (const auto& [field, entry] : outgoing) {
    if (!entry.target_table.empty()) out.insert(entry.target_table);
  }
  for (const auto& [table, entries] : incoming) out.insert(table);
  return out;
}

const OutgoingEntry* TableRelationships::find_outgoing(std::string_view field_name) const {
  for (const auto& [field, entry] : outgoing) {
    if (field == field_name) return &entry;
  }
  return nullptr;
}

const std::vector<IncomingEntry>* TableRelationships::find_incoming(std::string_view source_table) const {
  for (const auto& [table, entries] : incoming) {
    if (table == source_table) return &entries;
  }
  return nullptr;
}

Value TableRelationships::to_json() const { return write_relationships(*this); }

TableRelationships TableRelationships::from_json(const Value& v) {
  FormReader r("TableRelationships", v);
  TableRelationships out = read_relationships(r);
  r.finish();
  return out;
}

Value RelationshipCache::to_json() const {
  Value out = Value::map();
  out.as_map().set("updated_at", updated_at);
  Value rel = Value::map();
  for (const auto& [name, t] : relationships) rel.as_map().set(name, write_relationships(t));
  out.as_map().set("relationships", std::move(rel));
  return out;
}

RelationshipCache RelationshipCache::from_json(const Value& v) {
  FormReader r("RelationshipCache", v);
  RelationshipCache out;
  out.updated_at = r.required_string("updated_at");
  if (const Value* rel = r.raw("relationships")) {
    if (!rel->is_map()) {
      r.problem("relationships", "Input should be a valid dictionary");
    } else {
      FormReader section = r.nested("relationships", *rel);
      for (const auto& [key, item] : rel->as_map()) {
        if (!key.is_string()) {
          section.problem("[key]", "Input should be a valid string");
          continue;
        }
        FormReader t = section.nested(key.as_string(), item);
        out.relationships.emplace_back(key.as_string(), read_relationships(t));
      }
    }
  }
  r.finish();
  return out;
}

}  // namespace vx
