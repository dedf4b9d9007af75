/*
 * Exercises tables from several sides: safe field names, views over the fields, the JSON form, the
 * choice of table kind by its type tag, and the merging of parent fields on fetch. Most tests
 * build a Table in memory with the field helper, change its public members and check what the
 * derived views then report. The fetch tests go through FakeConnection, which finds tables by name
 * or id and counts cache saves. Table kinds live in a registry shared by the whole process, so the
 * test that replaces one restores it before its assertions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "backend/core/json.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/data_model/table.hpp"
#include "backend/data_model/table_schema.hpp"
#include "backend/adaptors/csv/table.hpp"
#include "backend/data_model/table_union.hpp"

namespace vx {
namespace {

json::WriteOptions indented(int indent, bool ensure_ascii = true) {
  json::WriteOptions o;
  o.indent = indent;
  o.ensure_ascii = ensure_ascii;
  return o;
}

// Sets the name before calling post_init, so that step sees the finished name. The caller owns the
// field until it is moved into a table.
std::unique_ptr<Field> field(FieldKindId kind, std::string name) {
  auto f = FieldTypes::kind(kind).make();
  f->name = std::move(name);
  f->post_init();
  return f;
}

// A file that cannot be opened yields an empty string, so the problem shows up as a mismatch in
// the caller's comparison.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/data_model/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- safe field names -----------------------------------------------------------

TEST(SafeFieldNames, MapIsOneToOneInTheGivenOrder) {
  struct Case {
    std::vector<std::string> raw;
    SafeNameMap expected;
  };
  // A name that is already taken gets the lowest free suffix, counted from 2, and earlier raw
  // names win. In the second row "a b" takes a_b, "a_b" becomes a_b_2 and "a-b" becomes a_b_3; the
  // raw name "a_b_2" then finds itself taken and becomes a_b_2_2. Replacement works by character
  // and not by byte: the two letters outside ASCII give two underscores and the four-byte emoji
  // gives one. An empty name stays empty, and its repeat is just the suffix.
  const Case cases[] = {
      {{}, {}},
      {{"a b", "a_b", "a-b", "a_b_2", "Gr\xC3\xB6\xC3\x9F" "e"},
       {{"a_b", "a b"}, {"a_b_2", "a_b"}, {"a_b_3", "a-b"}, {"a_b_2_2", "a_b_2"}, {"Gr__e", "Gr\xC3\xB6\xC3\x9F" "e"}}},
      {{"a-b", "a_b"}, {{"a_b", "a-b"}, {"a_b_2", "a_b"}}},
      {{"a b", "a-b", "a_b_2"}, {{"a_b", "a b"}, {"a_b_2", "a-b"}, {"a_b_2_2", "a_b_2"}}},
      {{"", ""}, {{"", ""}, {"_2", ""}}},
      {{"x", "x"}, {{"x", "x"}, {"x_2", "x"}}},
      {{"   ", "___"}, {{"___", "   "}, {"____2", "___"}}},
      {{"1st", "\xF0\x9F\x98\x80"}, {{"1st", "1st"}, {"_", "\xF0\x9F\x98\x80"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_safe_field_name_map(c.raw), c.expected);
}

// The maps are built from each field's name, not from its key. Both fields are called x, so the
// safe names are x and x_2; the inverse has one slot for x, which the later field overwrites with
// x_2.
TEST(SafeFieldNames, TableMapsUseFieldNamesAndTheInverseKeepsTheLast) {
  Table t("T");
  t.fields.set("k1", field(FieldKindId::String, "x"));
  t.fields.set("k2", field(FieldKindId::String, "x"));
  EXPECT_EQ(t.safe_to_raw_field_map(), (SafeNameMap{{"x", "x"}, {"x_2", "x"}}));
  EXPECT_EQ(t.raw_to_safe_field_map(), (SafeNameMap{{"x", "x_2"}}));
}

// The maps are built once and shared, and follow every change of the names:
// a field added or removed, or a field renamed in place.
TEST(SafeFieldNames, MapsAreSharedUntilANameChanges) {
  Table t("T");
  t.fields.set("k1", field(FieldKindId::String, "a b"));
  t.fields.set("k2", field(FieldKindId::String, "c"));
  const auto first = t.safe_field_names();
  // Compares identity, not content: without a change in between, the second call must hand out the
  // same object.
  EXPECT_EQ(t.safe_field_names(), first);
  EXPECT_EQ(first->raw_by_safe.at("a_b"), "a b");
  // This rename goes through the field itself and not through fields.set, so the table has to
  // notice it from the names when the maps are next asked for.
  t.fields.find("k2")->name = "a-b";
  EXPECT_EQ(t.safe_to_raw_field_map(), (SafeNameMap{{"a_b", "a b"}, {"a_b_2", "a-b"}}));
  EXPECT_EQ(t.raw_to_safe_field_map(), (SafeNameMap{{"a b", "a_b"}, {"a-b", "a_b_2"}}));
  t.fields.set("k3", field(FieldKindId::String, "d"));
  EXPECT_EQ(t.safe_field_names()->raw_by_safe.at("d"), "d");
  EXPECT_NE(t.safe_field_names(), first);
}

// ---- field views --------------------------------------------------------------------

TEST(TableViews, EmptyTable) {
  // A table without fields answers with empty views and a null primary key; none of these calls
  // may throw.
  Table t("Empty");
  EXPECT_TRUE(t.field_names().empty());
  EXPECT_TRUE(t.queryable_parameters().as_list().items.empty());
  EXPECT_TRUE(t.safe_to_raw_field_map().empty());
  EXPECT_TRUE(t.generate_sample_data().empty());
  EXPECT_TRUE(t.field_json().empty());
  EXPECT_EQ(t.readable_fieldnames(), "");
  EXPECT_EQ(t.primary_key_field(), nullptr);
}

TEST(TableViews, KeysForFieldnameListsNamesForTheRest) {
  Table t("Contacts");
  t.fields.set("id", field(FieldKindId::Integer, "id"));
  t.fields.set("first name", field(FieldKindId::String, "first name"));
  // Key and name differ on purpose here. The readable and writeable lists show the key "key",
  // while field_names, the queryable parameters and the sample data show the name "email".
  t.fields.set("key", field(FieldKindId::String, "email"));
  t.fields.set("secret", field(FieldKindId::String, "secret"));
  // Turning readable off hides the field from the readable list only; it stays writeable. The id
  // is the opposite case: with both creatable and updatable off, it drops out of the writeable
  // list.
  t.fields.find("secret")->readable = false;
  t.fields.find("id")->creatable = false;
  t.fields.find("id")->updatable = false;
  EXPECT_EQ(t.readable_fieldnames(), "id,first name,key");
  EXPECT_EQ(t.writeable_fieldnames(), "first name,key,secret");
  EXPECT_EQ(t.field_names(), (std::vector<std::string>{"id", "first name", "email", "secret"}));
  // The dump is compared as text, so the order of the members is fixed along with their values.
  EXPECT_EQ(json::dump(t.queryable_parameters().as_list().items[2]),
            R"({"type": "field", "name": "email", "type_name": "String", "required": false})");
  const ValueMap sample = t.generate_sample_data();
  // ASSERT guards the indexing below, which would run past the end of a shorter sample.
  ASSERT_EQ(sample.size(), 4U);
  EXPECT_TRUE(sample.entries()[0].second == Value(1));
  EXPECT_TRUE(sample.entries()[2].first == Value("email"));
  EXPECT_EQ(t.to_string(), "Table(Contacts)");
}

// The primary key is looked up by field key, and the result points at the table's own field rather
// than a copy. A key that is not among the fields, or an empty one, gives null and no error.
TEST(TableViews, PrimaryKeyFieldByKey) {
  Table t("T");
  t.fields.set("id", field(FieldKindId::Integer, "id"));
  t.primary_key_field_name = "id";
  EXPECT_EQ(t.primary_key_field(), t.fields.find("id"));
  t.primary_key_field_name = "missing";
  EXPECT_EQ(t.primary_key_field(), nullptr);
  t.primary_key_field_name = "";
  EXPECT_EQ(t.primary_key_field(), nullptr);
}

// Spaces are replaced one for one, so two in a row give two hyphens, while tabs and underscores
// stay. Lower-casing reaches beyond ASCII, as the row with the umlaut shows.
TEST(TableViews, NameSlugLowersAndHyphensSpacesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Sales Order Lines", "sales-order-lines"},
      {"Contact_Type", "contact_type"},
      {"A  B\tC", "a--b\tc"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(Table(name).name_slug(), slug);
}

// The lookups accept entries of any type with an id, which is why a local struct will do. An unset
// or empty id means no link and gives null, whereas an id that the registry does not hold throws
// LookupError.
TEST(TableRegistries, LinksResolveThroughTheRegistries) {
  struct Entry {
    std::string id;
  };
  std::vector<std::shared_ptr<Entry>> registry{std::make_shared<Entry>(Entry{"a1"}), std::make_shared<Entry>(Entry{"c1"})};
  Table t("T");
  EXPECT_EQ(t.adaptor(registry), nullptr);
  t.adaptor_id = "";
  EXPECT_EQ(t.adaptor(registry), nullptr);
  t.adaptor_id = "a1";
  EXPECT_EQ(t.adaptor(registry), registry[0]);
  t.connection_id = "zz";
  EXPECT_THROW((void)t.connection(registry), LookupError);
}

// ---- JSON form ------------------------------------------------------------------------

TEST(TableJson, MatchesTheGoldenFileAndReadsBackUnchanged) {
  Table t("Contacts");
  t.fields.set("id", field(FieldKindId::Integer, "id"));
  auto email = field(FieldKindId::String, "email");
  // The length limit belongs to StringField, hence the cast; being a cast to a reference, it
  // throws if the helper made another kind. It has to come before the move below, which leaves
  // email empty.
  dynamic_cast<StringField&>(*email).set_max_length(255);
  t.fields.set("email", std::move(email));
  t.primary_key_field_name = "id";
  // The adaptor and connection ids and the parent link are set to show that they stay out of the
  // JSON form; the golden file would no longer match if they were written.
  t.adaptor_id = "never-written";
  t.connection_id = "never-written";
  t.parent_table = std::make_shared<Table>("Parent");
  // The fixture ends with a newline that dump does not write, so one is added here and again after
  // the round trip.
  const std::string text = json::dump(t.to_json(), indented(2, false)) + "\n";
  EXPECT_EQ(text, read_fixture("table.json"));
  auto back = Table::from_json(json::parse(text));
  EXPECT_EQ(json::dump(back->to_json(), indented(2, false)) + "\n", text);
  EXPECT_FALSE(back->adaptor_id);
  EXPECT_FALSE(back->parent_table);
}

TEST(TableJson, NameLengthAndAppearanceAreChecked) {
  // Builds the smallest map that can be read as a table, so that the name alone decides between
  // success and refusal. Lengths from 1 to 255 are valid; 256 and 0 are the first values outside.
  const auto with_name = [](std::string name) {
    Value v = Value::map();
    v.as_map().set(Value("name"), Value(std::move(name)));
    return v;
  };
  EXPECT_NO_THROW((void)Table::from_json(with_name(std::string(255, 'x'))));
  EXPECT_THROW((void)Table::from_json(with_name(std::string(256, 'x'))), ValidationError);
  EXPECT_THROW((void)Table::from_json(with_name("")), ValidationError);
  EXPECT_THROW((void)Table::from_json(json::parse(R"({"name": "T", "appearance": {"display_name": "title"}})")),
               ValidationError);
  // Table::from_json reads the plain kind and refuses another kind's tag, even one that is
  // registered. Choosing a kind by its tag is the work of read_table_annotated.
  EXPECT_THROW((void)Table::from_json(json::parse(R"({"name": "T", "type": "CSVTable"})")), ValidationError);
  EXPECT_THROW((void)Table::from_json(json::parse(R"({"name": "T", "fields": {"a": {"type_name": "Nope", "name": "a"}}})")),
               ValidationError);
  // A plain EXPECT_THROW could not look into the exception. Both missing names must be listed, the
  // table's own first and then that of field a, with the path leading through the field's key.
  try {
    (void)Table::from_json(json::parse(R"({"fields": {"a": {"type_name": "String"}}})"));
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.issues().size(), 2U);  // every problem at once, with its path
    EXPECT_EQ(e.issues()[0].loc_text(), "name");
    EXPECT_EQ(e.issues()[0].msg, "Field required");
    EXPECT_EQ(e.issues()[1].loc_text(), "fields.a.name");
    EXPECT_EQ(e.issues()[1].type, "missing");
  }
}

// The type tag picks the class, and to_json writes it back as the first entry. The tag is required
// and case-sensitive: a missing, null or unknown tag and "csvtable" are all refused.
TEST(TableUnion, ChoosesTheKindByType) {
  auto csv = read_table_annotated(json::parse(R"({"type": "CSVTable", "name": "people.csv", "encoding": "utf-8"})"));
  EXPECT_EQ(csv->type(), "CSVTable");
  EXPECT_NE(dynamic_cast<CSVTable*>(csv.get()), nullptr);
  EXPECT_EQ(csv->to_json().as_map().entries().front().second.as_string(), "CSVTable");
  auto api = read_table_annotated(json::parse(R"({"type": "APITable", "name": "tickets"})"));
  EXPECT_NE(dynamic_cast<APITable*>(api.get()), nullptr);
  EXPECT_EQ(read_table_annotated(json::parse(R"({"type": "Table", "name": "t"})"))->type(), "Table");
  for (const char* bad : {R"({"name": "t"})", R"({"type": "csvtable", "name": "t"})", R"({"type": "View", "name": "t"})",
                          R"({"type": null, "name": "t"})"}) {
    EXPECT_THROW((void)read_table_annotated(json::parse(bad)), ValidationError) << bad;
  }
}

// A richer CSV kind, as the CSV connections declare theirs.
struct RichCsv : CSVTable {
  std::string delimiter = ",";
  // Adds delimiter to what is read and written for this kind. The static is initialised on the
  // first call, and later calls return that same schema.
  const model::SchemaBase& kind_schema() const override {
    static const auto& schema = table_schema<RichCsv>("RichCsv", "CSVTable").field("delimiter", &RichCsv::delimiter);
    return schema;
  }
};

// A model that holds tables, as a connection's table cache does.
struct TableCache {
  model::OrderedDict<std::shared_ptr<Table>> tables;
  // Describes the struct to model::from_value and model::to_value. The map holds base class
  // pointers, so reading has to pick the class of each table from its own tag.
  static const model::SchemaBase& model_schema() {
    static const auto& schema = model::Schema<TableCache>::define("TableCache").field("tables", &TableCache::tables);
    return schema;
  }
};

TEST(TableUnion, RegisteredKindsReplaceTheMinimalOnes) {
  register_table_kind("CSVTable", [] { return std::make_shared<RichCsv>(); });
  auto t = read_table_annotated(json::parse(R"({"type": "CSVTable", "name": "p", "encoding": "utf-8", "delimiter": ";"})"));
  // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and would
  // leave RichCsv registered for the tests that follow. The table already read keeps its class.
  register_table_kind("CSVTable", [] { return std::make_shared<CSVTable>(); });
  ASSERT_NE(dynamic_cast<RichCsv*>(t.get()), nullptr);
  EXPECT_EQ(dynamic_cast<RichCsv&>(*t).delimiter, ";");
  const Value written = t->to_json();
  const auto& entries = written.as_map().entries();
  EXPECT_TRUE(entries.front().second == Value("CSVTable"));
  EXPECT_TRUE(entries[entries.size() - 3].first == Value("delimiter"));  // own fields, then the derived two
  EXPECT_TRUE(entries.back().first == Value("supported_actions"));
  EXPECT_THROW(register_table_kind("View", nullptr), ValueError);
}

TEST(TableUnion, ModelsHoldingTablesReadEveryKind) {
  const std::string text =
      R"({"tables": {"a": {"type": "APITable", "name": "a"}, "b": {"type": "Table", "name": "b"}}})";
  // The kind is chosen per entry, and the entries keep the order of the text, so they can be
  // checked by index.
  auto cache = model::from_value<TableCache>(json::parse(text));
  ASSERT_EQ(cache.tables.size(), 2U);
  EXPECT_EQ(cache.tables[0].second->type(), "APITable");
  EXPECT_EQ(cache.tables[1].second->type(), "Table");
  const Value back = model::to_value(cache);
  // Steps down through first entries: the "tables" member, then table a, then its type tag, which
  // must come first.
  EXPECT_TRUE(back.as_map().entries()[0].second.as_map().entries()[0].second.as_map().entries()[0].second ==
              Value("APITable"));
  try {
    (void)model::from_value<TableCache>(json::parse(R"({"tables": {"a": {"name": "a"}, "b": {"type": "T", "name": ""}}})"));
    FAIL();
  } catch (const ValidationError& e) {
    // Table b has an unknown tag and an empty name, yet yields one issue: without a kind there is
    // no schema to check the name against. Together with the missing tag of a, that makes two.
    ASSERT_EQ(e.issues().size(), 2U);
    EXPECT_EQ(e.issues()[0].loc_text(), "tables.a");
    EXPECT_EQ(e.issues()[0].type, "union_tag_not_found");
    EXPECT_EQ(e.issues()[1].type, "union_tag_invalid");
  }
}

// ---- fetching and parent tables ------------------------------------------------------------

class FakeConnection : public TableConnection {
 public:
  std::vector<std::shared_ptr<Table>> tables;
  int fetch_tables_calls = 0;
  int save_cache_calls = 0;

  std::string connection_name() const override { return "conn"; }
  void fetch_tables(bool) override { ++fetch_tables_calls; }
  // The first table whose name or id matches wins, in the order of adding. The id is optional and
  // is tested before it is read. An unknown name throws instead of giving null, with a message
  // that the missing-parent test compares word for word.
  std::shared_ptr<Table> get_table_by_name(const std::string& name_or_id) override {
    for (const auto& t : tables) {
      if (t->name == name_or_id || (t->id && *t->id == name_or_id)) return t;
    }
    throw ValueError("No table with name or id '" + name_or_id + "' in connection 'conn'.");
  }
  void save_cache() override { ++save_cache_calls; }

  // Uses each given string as both key and name of a text field. The returned pointer is the one
  // kept in tables, so later changes through it are seen by lookups during a fetch.
  std::shared_ptr<Table> add(std::string name, std::vector<std::string> field_names) {
    auto t = std::make_shared<Table>(std::move(name));
    for (auto& f : field_names) t->fields.set(f, field(FieldKindId::String, f));
    tables.push_back(t);
    return t;
  }
};

TEST(TableFetch, MergesParentFieldsOnceAndParentsWin) {
  FakeConnection conn;
  auto child = conn.add("child", {"id", "name"});
  auto parent = conn.add("parent", {"name", "created"});
  parent->fields.find("name")->label = "From parent";
  child->parent_table_name = "parent";
  child->fetch(conn);
  // The child's keys keep their places and the parent's new ones follow: id and name, then
  // created. The shared key name stays second but now holds the parent's field, as the label
  // shows.
  EXPECT_EQ(child->fields.keys(), (std::vector<std::string>{"id", "name", "created"}));
  EXPECT_EQ(child->fields.find("name")->label, "From parent");
  EXPECT_EQ(child->parent_table, parent);
  EXPECT_EQ(conn.save_cache_calls, 1);  // the parent's fetch never saves
  // The merged fields are copies, so a later change to the parent's field must not reach the
  // child.
  parent->fields.find("created")->label = "changed later";
  EXPECT_FALSE(child->fields.find("created")->label);
  parent->fields.set("extra", field(FieldKindId::String, "extra"));
  // With saving turned off the count stays at 1. The parent is not merged a second time either, so
  // its new field extra does not appear.
  child->fetch(conn, false);
  EXPECT_FALSE(child->fields.contains("extra"));
  EXPECT_EQ(conn.save_cache_calls, 1);
}

// The link from a matches b by id, as no table is named "b-id", and b names c. Parents are
// completed first: b takes z from c before a copies from b, so a single fetch gives a the keys x,
// y and z.
TEST(TableFetch, ParentByIdAndChainsFromTheTop) {
  FakeConnection conn;
  auto a = conn.add("a", {"x"});
  auto b = conn.add("b", {"y"});
  b->id = "b-id";
  auto c = conn.add("c", {"z"});
  a->parent_table_id = "b-id";
  b->parent_table_name = "c";
  a->fetch(conn);
  EXPECT_EQ(a->fields.keys(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(b->parent_table, c);
}

TEST(TableFetch, DropsTheEmptyKeyAndPicksTheFirstDisplayField) {
  FakeConnection conn;
  // The first key is the empty string, which fetch must remove. Two fields are marked for display,
  // and the earlier one, b, becomes the display field.
  auto t = conn.add("t", {"", "a", "b", "c"});
  t->fields.find("b")->is_display_field = true;
  t->fields.find("c")->is_display_field = true;
  t->fetch(conn);
  EXPECT_FALSE(t->fields.contains(""));
  EXPECT_EQ(t->display_field, "b");
  auto u = conn.add("u", {"a"});
  // A display field that is already set is kept, even when it names no field of the table.
  u->display_field = "not a field";
  u->fetch(conn);
  EXPECT_EQ(u->display_field, "not a field");
}

// The parent is looked up before anything is changed, so a failed lookup leaves the fields, the
// parent link and the saved cache as they were.
TEST(TableFetch, MissingParentLeavesTheTableUnchanged) {
  FakeConnection conn;
  auto t = conn.add("t", {"a"});
  t->parent_table_name = "ghost";
  try {
    t->fetch(conn);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No table with name or id 'ghost' in connection 'conn'.");
  }
  EXPECT_EQ(t->fields.keys(), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(t->parent_table);
  EXPECT_EQ(conn.save_cache_calls, 0);
}

TEST(TableFetch, ParentCyclesAreRefused) {
  FakeConnection conn;
  auto self = conn.add("self", {"a"});
  self->parent_table_name = "self";
  EXPECT_THROW(self->fetch(conn), ValueError);
  auto a = conn.add("a", {"x"});
  auto b = conn.add("b", {"y"});
  a->parent_table_name = "b";
  b->parent_table_name = "a";
  try {
    a->fetch(conn);
    FAIL();
  } catch (const ValueError& e) {
    // Fetching a leads to b, whose parent a is already on the path; the message therefore names b
    // as the table and a as the point where the loop closes.
    EXPECT_STREQ(e.what(), "Parent tables of table 'b' form a cycle through 'a'.");
  }
  // The refusal comes before any link is set, so neither table is left pointing at the other.
  EXPECT_FALSE(a->parent_table);
  EXPECT_FALSE(b->parent_table);
}

// The layout is one shared object for as long as the keys stay the same; the comparisons here are
// by identity.
TEST(TableLayout, SharedUntilTheKeysChange) {
  Table t("T");
  t.fields.set("a", field(FieldKindId::String, "a"));
  auto first = t.record_layout();
  EXPECT_EQ(t.record_layout(), first);
  t.fields.set("b", field(FieldKindId::String, "b"));
  auto second = t.record_layout();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->names(), (std::vector<std::string>{"a", "b"}));
  // A copied table builds its own layout, although its keys are the same.
  Table copy(t);
  EXPECT_NE(copy.record_layout(), second);
  // A null field is refused before the key is added, so the existing layout still fits and is
  // still handed out.
  EXPECT_THROW(t.fields.set("c", nullptr), ValueError);
  EXPECT_EQ(t.record_layout(), second);
}

}  // namespace
}  // namespace vx
