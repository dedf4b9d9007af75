/*
 * Checks how a table's links to other tables are recorded in both directions, and how a cache of
 * them is written to JSON and read back. The cache test compares exact text, so member order and
 * nulls are part of the format it holds fixed.
 */
#include <gtest/gtest.h>

#include "backend/core/json.hpp"
#include "backend/data_model/json_form.hpp"
#include "backend/data_model/table_relationships.hpp"

namespace vx {
namespace {

json::WriteOptions indented(int indent, bool ensure_ascii = true) {
  json::WriteOptions o;
  o.indent = indent;
  o.ensure_ascii = ensure_ascii;
  return o;
}

TEST(TableRelationships, AddOperationsKeepTheirRules) {
  TableRelationships t("orders");
  EXPECT_TRUE(t.get_all_related_tables().empty());
  t.add_outgoing("customer", "A", "one-to-one");
  // An outgoing link is keyed by its field, so the second call replaces the first and B remains.
  t.add_outgoing("customer", "B", "many-to-one");
  ASSERT_EQ(t.outgoing.size(), 1U);
  EXPECT_EQ(t.outgoing[0].second, (OutgoingEntry{"B", "many-to-one"}));
  t.add_incoming("lines", "order", "one-to-many");
  // Incoming links work the other way round: for the same source and field the first entry stays,
  // so one-to-many is kept.
  t.add_incoming("lines", "order", "one-to-one");
  t.add_incoming("notes", "order");
  ASSERT_EQ(t.incoming.size(), 2U);
  EXPECT_EQ(t.incoming[0].second, (std::vector<IncomingEntry>{{"order", "one-to-many"}}));
  // A link with an empty target adds nothing to the related tables, while a source with an empty
  // list still counts. That entry is put in directly, since add_incoming would give it a field.
  t.add_outgoing("blank", "");
  t.incoming.emplace_back("empty_source", std::vector<IncomingEntry>{});
  EXPECT_EQ(t.get_all_related_tables(), (std::set<std::string>{"B", "lines", "notes", "empty_source"}));
  t.add_outgoing("parent", "orders");
  // A table that points to itself is listed among its own related tables.
  EXPECT_TRUE(t.get_all_related_tables().count("orders"));
}

TEST(RelationshipCache, JsonRoundTripAndRefusals) {
  RelationshipCache cache;
  cache.updated_at = "2024-05-06T07:08:09.123456";
  TableRelationships t("orders");
  t.add_outgoing("customer", "customers");
  t.add_incoming("lines", "order", "one-to-many");
  cache.relationships.emplace_back("orders", t);
  const std::string text = json::dump(cache.to_json(), indented(4));
  EXPECT_EQ(text, R"({
    "updated_at": "2024-05-06T07:08:09.123456",
    "relationships": {
        "orders": {
            "table_name": "orders",
            "outgoing": {
                "customer": {
                    "target_table": "customers",
                    "cardinality": null
                }
            },
            "incoming": {
                "lines": [
                    {
                        "field": "order",
                        "cardinality": "one-to-many"
                    }
                ]
            }
        }
    }
})");
  EXPECT_EQ(RelationshipCache::from_json(json::parse(text)), cache);
  EXPECT_TRUE(RelationshipCache::from_json(json::parse(R"({"updated_at": "x"})")).relationships.empty());
  // In order: no updated_at, no table_name, a cardinality in the wrong case, an outgoing entry
  // without the cardinality member, and an incoming entry without its field. Cardinality may be
  // null, but the member itself must be present.
  const char* refused[] = {
      R"({"relationships": {}})",
      R"({"updated_at": "x", "relationships": {"t": {"outgoing": {}}}})",
      R"({"updated_at": "x", "relationships": {"t": {"table_name": "t", "outgoing": {"f": {"target_table": "u", "cardinality": "One-To-One"}}}}})",
      R"({"updated_at": "x", "relationships": {"t": {"table_name": "t", "outgoing": {"f": {"target_table": "u"}}}}})",
      R"({"updated_at": "x", "relationships": {"t": {"table_name": "t", "incoming": {"s": [{"cardinality": null}]}}}})",
  };
  for (const char* bad : refused) EXPECT_THROW((void)RelationshipCache::from_json(json::parse(bad)), ValidationError) << bad;
  // Unknown members, here x and y, are accepted and dropped, and a missing incoming map is written
  // back as an empty one.
  auto extra = TableRelationships::from_json(
      json::parse(R"({"table_name": "t", "outgoing": {"f": {"target_table": "u", "cardinality": null, "x": 1}}, "y": 2})"));
  EXPECT_EQ(json::dump(extra.to_json()),
            R"({"table_name": "t", "outgoing": {"f": {"target_table": "u", "cardinality": null}}, "incoming": {}})");
}

}  // namespace
}  // namespace vx
