#include "backend/data_model/table_union.hpp"

#include <array>
#include <mutex>

#include "backend/core/pytext.hpp"
#include "backend/data_model/json_form.hpp"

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

Registry& registry() {
  static Registry r;
  return r;
}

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

std::shared_ptr<Table> read_table_annotated(FormReader& parent, std::string_view key, const Value& v) {
  FormReader r = parent.nested(key, v);
  if (!r.object()) return nullptr;
  const Value* tag = r.raw("type");
  if (!tag || !tag->is_string()) {
    r.problem("", "Unable to extract tag using discriminator 'type'", "union_tag_not_found");
    return nullptr;
  }
  TableFactory factory = factory_for(tag->as_string());
  if (!factory) {
    r.problem("", "Input tag " + py_repr(*tag) +
                          " found using 'type' does not match any of the expected tags: 'Table', 'APITable', 'CSVTable'",
              "union_tag_invalid");
    return nullptr;
  }
  auto table = factory();
  table->read_members(r);
  return table;
}

std::shared_ptr<Table> read_table_annotated(const Value& v) {
  FormReader root("TableAnnotated", Value::map());
  auto t = read_table_annotated(root, "", v);
  root.finish();
  return t;
}

}  // namespace vx
