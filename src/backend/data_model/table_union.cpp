/*
 * Reads, writes and describes tables held as shared_ptr<Table>, with the `type` tag choosing the
 * concrete kind. A read finds the tag, takes that kind's factory from a mutex-guarded registry and
 * lets the new object's own kind_schema fill it from the same value. Factories can be replaced but
 * the three type texts are fixed; the registry, the unknown-tag report and the JSON schema each
 * list them and must agree.
 */
#include "backend/data_model/table_union.hpp"

#include <array>
#include <mutex>

#include "backend/adaptors/csv/table.hpp"
#include "backend/data_model/table_schema.hpp"

namespace vx {

namespace {

struct KindSlot {
  std::string_view type;
  TableFactory factory;
};

struct Registry {
  std::mutex mutex;
  std::array<KindSlot, 3> kinds{{
      {"Table", [] { return std::make_shared<Table>(); }},
      {"APITable", [] { return std::make_shared<APITable>(); }},
      {"CSVTable", [] { return std::make_shared<CSVTable>(); }},
  }};
};

// Built on first use, so it also works when called from another file's static initialiser.
Registry& registry() {
  static Registry r;
  return r;
}

// Returns a copy, so the caller runs the factory after the lock is released; the mutex is not
// recursive. An unknown type gives an empty function.
TableFactory factory_for(std::string_view type) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& k : r.kinds) {
    if (k.type == type) return k.factory;
  }
  return nullptr;
}

}  // namespace

void register_table_kind(std::string_view type, TableFactory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& k : r.kinds) {
    if (k.type == type) {
      k.factory = std::move(factory);
      return;
    }
  }
  throw ValueError("Unknown table kind '" + std::string(type) + "'.");
}

const model::SchemaBase& APITable::kind_schema() const {
  static const auto& schema = table_schema<APITable>("APITable", "APITable");
  return schema;
}

std::shared_ptr<Table> read_table_annotated(const Value& v) {
  model::ReadContext ctx;
  std::shared_ptr<Table> table;
  model::Codec<std::shared_ptr<Table>>::read(v, table, ctx);
  if (ctx.issue_count() > 0 || !table) throw model::ModelValidationError("Table", ctx.issues());
  return table;
}

namespace model {

bool Codec<std::shared_ptr<Table>, void>::read(const Value& v, std::shared_ptr<Table>& out, ReadContext& ctx) {
  const Value* tag = detail::find_tag(v, "Table", "type", ctx);
  if (!tag) return false;
  TableFactory factory = tag->is_string() ? factory_for(tag->as_string()) : nullptr;
  if (!factory) {
    detail::report_unknown_tag(*tag, "type", {Value("Table"), Value("APITable"), Value("CSVTable")}, ctx);
    return false;
  }
  auto table = factory();
  // read_into takes an untyped pointer, and dynamic_cast<void*> gives the address of the whole
  // derived object, not of its Table part. `out` is assigned only after success, so a failed read
  // leaves the caller's pointer as it was.
  if (!table->kind_schema().read_into(dynamic_cast<void*>(table.get()), v, ctx)) return false;
  out = std::move(table);
  return true;
}

Value Codec<std::shared_ptr<Table>, void>::json_schema(JsonSchemaBuilder& b) {
  static const char kName[] = "Table";
  return b.ref("TableAnnotated", kName, [](JsonSchemaBuilder& inner) {
    std::vector<std::pair<Value, Value>> tag_refs;
    for (const char* type : {"Table", "APITable", "CSVTable"}) {
      TableFactory factory = factory_for(type);
      if (!factory) continue;
      // The table made here is thrown away; it serves only to reach the kind_schema of whichever
      // class is registered now.
      tag_refs.emplace_back(Value(type), inner.ref(factory()->kind_schema()));
    }
    return detail::tagged_union_schema(inner, "type", tag_refs);
  });
}

Value Codec<std::shared_ptr<Table>, void>::write(const std::shared_ptr<Table>& table) {
  return table ? table->to_json() : Value();
}

}  // namespace model

}  // namespace vx
