/*
 * Keeps an ordered list of owned field records and builds on it the table operations: reading and
 * writing as JSON, merging a parent's fields, and deriving identifier-safe names and record
 * layouts. Replacing, adding or removing a key gives the field list a new generation number, which
 * the cached record layout is checked against, while the cached safe names are checked against the
 * field names themselves. Both caches sit behind one mutex and are handed out as shared immutable
 * objects. A fetch first has the connection load its tables, then merges the parent, which fetches
 * its own parent the same way, and last settles the display field.
 */
#include "backend/data_model/table.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "backend/core/value_map.hpp"
#include "backend/data_model/table_schema.hpp"
#include "backend/data_model/unicode_text.hpp"

namespace vx {

namespace {

// Generations are drawn from one counter, so two maps never share one and a
// cached layout can never be taken for another map's.
std::uint64_t next_generation() {
  // The increment comes before the value is returned, so the first generation is 1. That leaves 0,
  // the initial `layout_generation_` of a table, matching no map.
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Parent merges in progress on this thread, innermost last: a parent chain
// that comes back to one of them would otherwise recurse without end.
thread_local std::vector<const Table*> merging_parents;

// Ties an entry of `merging_parents` to a scope, so it is removed even when the parent's fetch
// throws. A leftover entry would make later, unrelated merges on this thread look like cycles.
// Copying is deleted because each copy would pop once more than was pushed.
struct MergeGuard {
  explicit MergeGuard(const Table* t) { merging_parents.push_back(t); }
  ~MergeGuard() { merging_parents.pop_back(); }
  MergeGuard(const MergeGuard&) = delete;
  MergeGuard& operator=(const MergeGuard&) = delete;
};

}  // namespace

// ---- FieldMap -------------------------------------------------------------

FieldMap::FieldMap() : generation_(next_generation()) {}

// The source gets a new generation too: its keys are gone, and a layout cached under its old
// number would still list them.
FieldMap::FieldMap(FieldMap&& other) noexcept : entries_(std::move(other.entries_)), generation_(next_generation()) {
  other.entries_.clear();
  other.generation_ = next_generation();
}

FieldMap& FieldMap::operator=(FieldMap&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    other.entries_.clear();
    generation_ = next_generation();
    other.generation_ = next_generation();
  }
  return *this;
}

// Clones each record, so a change to a field of the copy does not reach the original. The copy
// draws its own generation although its keys are equal, as the two maps can diverge from here on.
FieldMap::FieldMap(const FieldMap& other) : generation_(next_generation()) {
  entries_.reserve(other.entries_.size());
  for (const auto& [k, f] : other.entries_) entries_.emplace_back(k, f ? f->clone() : nullptr);
}

FieldMap& FieldMap::operator=(const FieldMap& other) {
  if (this != &other) {
    // All cloning happens in a local copy first. If a clone throws, this map still has its old
    // entries and generation.
    FieldMap copy(other);
    entries_ = std::move(copy.entries_);
    generation_ = next_generation();
  }
  return *this;
}

// Linear search by key, not by the field's `name`. The returned pointer stays valid when other
// entries are added or removed, since each record has its own heap allocation, but it dangles once
// this key is replaced or erased.
Field* FieldMap::find(std::string_view key) const {
  for (const auto& [k, f] : entries_) {
    if (k == key) return f.get();
  }
  return nullptr;
}

// A null field is refused before anything changes, so code that walks the entries can dereference
// them without a check. Replacing destroys the old record and leaves the entry at its index, which
// keeps the order of layout slots.
Field& FieldMap::set(std::string key, std::unique_ptr<Field> field) {
  if (!field) throw ValueError("A table's field map holds field records only, got none for '" + key + "'.");
  generation_ = next_generation();
  for (auto& [k, f] : entries_) {
    if (k == key) {
      f = std::move(field);
      return *f;
    }
  }
  entries_.emplace_back(std::move(key), std::move(field));
  return *entries_.back().second;
}

Field& FieldMap::add(std::unique_ptr<Field> field) {
  // The name is copied out before `field` is moved from. A null field gets an empty key here and
  // is then rejected by `set`.
  std::string key = field ? field->name : std::string();
  return set(std::move(key), std::move(field));
}

bool FieldMap::erase(std::string_view key) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  // Reached only when an entry was removed; a miss keeps the generation, and with it any cached
  // layout.
  generation_ = next_generation();
  return true;
}

std::vector<std::string> FieldMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, f] : entries_) out.push_back(k);
  return out;
}

namespace model {

bool Codec<FieldMap, void>::read(const Value& v, FieldMap& out, ReadContext& ctx) {
  if (!v.is_map()) {
    ctx.error("Input should be a valid dictionary", "dict_type");
    return false;
  }
  // The context may already hold issues from values read earlier, so success means that none were
  // added here, not that there are none.
  const std::size_t before = ctx.issue_count();
  for (const auto& [key, item] : v.as_map()) {
    if (!key.is_string()) {
      ctx.error("Input should be a valid string", "string_type");
      continue;
    }
    ReadContext::Scope at(ctx, key.as_string());
    std::shared_ptr<Field> read;
    // A bad entry is skipped rather than ending the loop, so one pass reports the issues of all
    // entries. `out` may therefore be partly filled when the result is false.
    if (!Codec<std::shared_ptr<Field>>::read(item, read, ctx) || !read) continue;
    // The map needs sole ownership, which cannot be taken out of a shared_ptr, hence the clone.
    // The hook then runs on the object that is kept.
    auto own = read->clone();
    // The kind's hook reports its own failure kind (a choice default outside
    // the choices is an invalid value).
    own->post_init();
    // Stored under the key of the mapping, which may differ from the field's own `name`. Lookups
    // and layouts go by the key; `field_names` and the safe names go by `name`.
    out.set(key.as_string(), std::move(own));
  }
  return ctx.issue_count() == before;
}

Value Codec<FieldMap, void>::json_schema(JsonSchemaBuilder& b) {
  return detail::json_map_of(union_ref(b, Field::model_union()));
}

Value Codec<FieldMap, void>::write(const FieldMap& fields) {
  Value out = Value::map();
  for (const auto& [key, f] : fields) out.as_map().set(Value(key), f->to_json());
  return out;
}

}  // namespace model

// ---- small records ----------------------------------------------------------

namespace {

// An empty result means the value passes. A value that is not a string fails with the same message
// as a wrong word.
std::optional<model::CheckFailure> name_or_label(const Value& v) {
  if (v.is_string() && (v.as_string() == "name" || v.as_string() == "label")) return std::nullopt;
  return model::CheckFailure{"Input should be 'name' or 'label'", "literal_error"};
}

}  // namespace

const model::SchemaBase& TableAppearance::model_schema() {
  using A = TableAppearance;
  static const auto& schema = model::Schema<A>::define("TableAppearance")
      .field("display_name", &A::display_name).describe("Whether the table is shown by its `name` or its `label`.").check(model::Check{name_or_label})
      .field("field_display_name", &A::field_display_name).describe("Whether the table's fields are shown by their `name` or their `label`.").check(model::Check{name_or_label});
  return schema;
}

Value TableAppearance::to_json() const { return model::to_value(*this); }

const model::SchemaBase& SupportedTableActions::model_schema() {
  using S = SupportedTableActions;
  static const auto& schema = model::Schema<S>::define("SupportedTableActions")
      .field("extract", &S::extract).describe("Whether the table's records can be read.")
      .field("insert", &S::insert).describe("Whether records can be created in the table.")
      .field("update", &S::update).describe("Whether the table's records can be updated.")
      .field("attachment_extract", &S::attachment_extract).describe("Whether the attachments of its records can be read.")
      .field("attachment_insert", &S::attachment_insert).describe("Whether attachments can be added to its records.")
      .field("query", &S::query).describe("Whether its records can be filtered by a query.")
      .field("source_count", &S::source_count).describe("Whether its records can be counted.")
      .field("keyset_pagination", &S::keyset_pagination).describe("Whether its records can be read in pages by their primary key.");
  return schema;
}

Value SupportedTableActions::to_json() const { return model::to_value(*this); }

SupportedTableActions SupportedTableActions::from_json(const Value& v) {
  return model::from_value<SupportedTableActions>(v);
}

// ---- safe names -------------------------------------------------------------

SafeNameMap build_safe_field_name_map(const std::vector<std::string>& field_names) {
  SafeNameMap out;
  out.reserve(field_names.size());
  std::unordered_map<std::string, bool> taken;
  taken.reserve(field_names.size() * 2);
  for (const auto& raw : field_names) {
    const std::string base = unicode::ascii_identifier(raw);
    std::string candidate = base;
    // Each candidate is tested against every name given out so far, including suffixed ones. Bases
    // a, a and a_2 become a, a_2 and a_2_2: the third finds a_2 taken by the second and adds its
    // suffix to its own base.
    for (int counter = 2; taken.count(candidate); ++counter) candidate = base + "_" + std::to_string(counter);
    taken.emplace(candidate, true);
    out.emplace_back(std::move(candidate), raw);
  }
  return out;
}

// ---- Table ------------------------------------------------------------------

Table::Table(const Table& other)
    : adaptor_id(other.adaptor_id),
      connection_id(other.connection_id),
      name(other.name),
      fields(other.fields),
      label(other.label),
      description(other.description),
      primary_key_field_name(other.primary_key_field_name),
      display_field(other.display_field),
      parent_table_name(other.parent_table_name),
      parent_table_id(other.parent_table_id),
      parent_table(other.parent_table),
      appearance(other.appearance),
      fetch_in_memory(other.fetch_in_memory),
      id(other.id),
      schema_version(other.schema_version) {}

// Written out because the mutex member cannot be assigned; a new data member must be added here
// and in the copy constructor. The caches are left alone: assigning `fields` changes its
// generation, so the old layout is rebuilt on next use, and the safe names are compared again. The
// parent table is shared, not cloned.
Table& Table::operator=(const Table& other) {
  if (this == &other) return *this;
  adaptor_id = other.adaptor_id;
  connection_id = other.connection_id;
  name = other.name;
  fields = other.fields;
  label = other.label;
  description = other.description;
  primary_key_field_name = other.primary_key_field_name;
  display_field = other.display_field;
  parent_table_name = other.parent_table_name;
  parent_table_id = other.parent_table_id;
  parent_table = other.parent_table;
  appearance = other.appearance;
  fetch_in_memory = other.fetch_in_memory;
  id = other.id;
  schema_version = other.schema_version;
  return *this;
}

// Null when the key name is unset, empty or matches no key of `fields`.
Field* Table::primary_key_field() const {
  if (!primary_key_field_name || primary_key_field_name->empty()) return nullptr;
  return fields.find(*primary_key_field_name);
}

Value Table::queryable_parameters() const {
  std::vector<Value> out;
  out.reserve(fields.size());
  for (const auto& [key, f] : fields) {
    Value p = Value::map();
    p.as_map().set("type", "field");
    p.as_map().set("name", f->name);
    p.as_map().set("type_name", std::string(f->type_name()));
    p.as_map().set("required", false);
    out.push_back(std::move(p));
  }
  return Value::list(std::move(out));
}

std::vector<std::string> Table::field_names() const {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto& [key, f] : fields) out.push_back(f->name);
  return out;
}

SafeNameMap Table::safe_to_raw_field_map() const { return safe_field_names()->safe_to_raw; }

SafeNameMap Table::raw_to_safe_field_map() const { return safe_field_names()->raw_to_safe; }

std::shared_ptr<const SafeFieldNames> Table::safe_field_names() const {
  // The lock covers the cached members only; `fields` must not be changed by another thread during
  // the call.
  std::lock_guard lock(layout_mutex_);
  // Field names may change in place (a Field is reachable through `fields`),
  // so the names themselves are compared, without copying them.
  bool current = safe_names_ != nullptr && safe_names_->field_names.size() == fields.size();
  if (current) {
    std::size_t i = 0;
    for (const auto& [key, f] : fields) {
      // The index cannot run past the end, as the sizes were found equal before the loop.
      if (f->name != safe_names_->field_names[i++]) {
        current = false;
        break;
      }
    }
  }
  if (current) return safe_names_;
  auto built = std::make_shared<SafeFieldNames>();
  built->field_names = field_names();
  built->safe_to_raw = build_safe_field_name_map(built->field_names);
  // The views point into the strings of `safe_to_raw`, which must not change while this index is
  // in use.
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(built->safe_to_raw.size());
  for (const auto& [safe, raw] : built->safe_to_raw) {
    if (auto it = at.find(raw); it != at.end()) {
      // For two fields named x, `safe_to_raw` holds x and x_2, while `raw_to_safe` holds one
      // entry, x to x_2, at the place of the first.
      built->raw_to_safe[it->second].second = safe;
    } else {
      at.emplace(raw, built->raw_to_safe.size());
      built->raw_to_safe.emplace_back(raw, safe);
    }
    built->raw_by_safe.emplace(safe, raw);
  }
  // Callers holding the earlier object keep it unchanged; a rebuild swaps the pointer and does not
  // edit the shared maps.
  safe_names_ = std::move(built);
  return safe_names_;
}

namespace {

template <class Pred>
std::string joined_keys(const FieldMap& fields, Pred pred) {
  std::string out;
  // A flag rather than a test for empty output, because an empty key adds no characters: keys ""
  // and "a" give ",a".
  bool first = true;
  for (const auto& [key, f] : fields) {
    if (!pred(*f)) continue;
    if (!first) out += ",";
    out += key;
    first = false;
  }
  return out;
}

}  // namespace

std::string Table::readable_fieldnames() const {
  return joined_keys(fields, [](const Field& f) { return f.readable; });
}

std::string Table::writeable_fieldnames() const {
  return joined_keys(fields, [](const Field& f) { return f.creatable || f.updatable; });
}

std::vector<Value> Table::field_json() const {
  std::vector<Value> out;
  out.reserve(fields.size());
  for (const auto& [key, f] : fields) out.push_back(f->to_json());
  return out;
}

// Does nothing when the parent is already merged or no link is set; a name takes precedence over
// an id. If the lookup or the parent's fetch throws, `parent_table` stays unset and a later call
// tries again.
void Table::fetch_parent(TableConnection& connection) {
  if (parent_table) return;
  const bool has_name = parent_table_name && !parent_table_name->empty();
  const bool has_id = parent_table_id && !parent_table_id->empty();
  if (!has_name && !has_id) return;
  const std::string& ref = has_name ? *parent_table_name : *parent_table_id;
  std::shared_ptr<Table> parent = connection.get_table_by_name(ref);
  // Tables are compared by address, which relies on the connection returning its own object for
  // each name. If A has parent B and B has parent A, A is on the list while B is fetched, so B's
  // lookup of A throws.
  const bool cycle = parent.get() == this ||
                     std::find(merging_parents.begin(), merging_parents.end(), parent.get()) != merging_parents.end();
  if (cycle) {
    throw ValueError("Parent tables of table '" + name + "' form a cycle through '" + ref + "'.");
  }
  {
    MergeGuard guard(this);
    // Passing false keeps `Table::fetch` on the parent from saving the cache; the table fetched
    // first saves once, after its own merge.
    parent->fetch(connection, false);
  }
  // On a key both tables have, the parent's field replaces this table's and takes over its
  // position; other parent fields go to the end.
  for (const auto& [key, f] : parent->fields) fields.set(key, f->clone());
  parent_table = std::move(parent);
}

void Table::fetch(TableConnection& connection, bool save_to_cache) {
  connection.fetch_tables(false);
  fetch_parent(connection);
  // Done after the merge, so that a field with an empty key coming from the parent is dropped as
  // well.
  fields.erase("");
  for (const auto& [key, f] : fields) {
    // The first flagged field in order wins. With none flagged, `display_field` keeps the value it
    // had.
    if (f->is_display_field) {
      display_field = f->name;
      break;
    }
  }
  if (save_to_cache) connection.save_cache();
}

// Each space becomes its own hyphen and other punctuation stays: "Sales Orders" gives
// "sales-orders", and two spaces in a row give two hyphens.
std::string Table::name_slug() const {
  std::string slug = unicode::lower(name);
  std::replace(slug.begin(), slug.end(), ' ', '-');
  return slug;
}

ValueMap Table::generate_sample_data() const {
  ValueMap out;
  for (const auto& [key, f] : fields) out.set(Value(f->name), f->kind().sample());
  return out;
}

std::optional<model::CheckFailure> table_name_check(const Value& v) {
  // A value that is not text passes here, as this check judges length only.
  if (!v.is_string()) return std::nullopt;
  const std::size_t n = unicode::length(v.as_string());
  if (n < 1) return model::CheckFailure{"String should have at least 1 character", "string_too_short"};
  if (n > 255) return model::CheckFailure{"String should have at most 255 characters", "string_too_long"};
  return std::nullopt;
}

const model::SchemaBase& Table::kind_schema() const {
  static const auto& schema = table_schema<Table>("Table", "Table");
  return schema;
}

// The schema of a kind works on the kind's own object: hand it the most
// derived address.
Value Table::to_json() const { return kind_schema().write(dynamic_cast<const void*>(this)); }

std::shared_ptr<Table> Table::from_json(const Value& v) {
  auto t = std::make_shared<Table>();
  model::ReadContext ctx;
  t->kind_schema().read_into(t.get(), v, ctx);
  // Reading gathers issues in the context instead of stopping, so the exception carries them all,
  // and the partly read table is discarded.
  if (ctx.issue_count() > 0) throw model::ModelValidationError("Table", ctx.issues());
  return t;
}

std::shared_ptr<const FieldLayout> Table::record_layout() const {
  std::lock_guard lock(layout_mutex_);
  // Comparing a number is enough here, unlike for the safe names, because keys change only through
  // FieldMap's own methods. Replacing a field under the same key also forces a rebuild, giving a
  // new layout object with equal keys.
  if (!layout_ || layout_generation_ != fields.generation()) {
    layout_ = FieldLayout::make(fields.keys());
    layout_generation_ = fields.generation();
  }
  return layout_;
}

}  // namespace vx
