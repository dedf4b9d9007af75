#pragma once
// The table of a REST connection: a table that knows which actions read and
// write it (its action set: that of the Metadata Tables endpoint that
// listed it when that endpoint resolves, else its own), the views derived
// from that set, the once-only fetch of its field metadata, and the merge
// of an adaptor-defined table over a discovered one.
//
// A table without any action set reports an empty set: every operation
// unsupported, no field metadata fetched.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/data_model/table_union.hpp"

namespace vx::adaptors::api {

class APIAdaptor;
class ActionSet;

class APITable : public vx::APITable {
 public:
  APITable() = default;
  explicit APITable(std::string table_name) { name = std::move(table_name); }
  // A deep copy: fields and the own action set are the copy's own; the
  // copy is not fetching.
  APITable(const APITable& other);
  APITable& operator=(const APITable& other);
  ~APITable() override;

  std::optional<std::string> table_metadata_endpoint_id;
  std::shared_ptr<ActionSet> specific_action_set;
  bool metadata_fields_fetched = false;

  // The registered REST adaptor whose id is `adaptor_id`, or null.
  [[nodiscard]] std::shared_ptr<APIAdaptor> api_adaptor() const;
  // The set in force: the metadata endpoint's when it resolves, else the
  // table's own; an empty set when there is neither. Never null.
  [[nodiscard]] std::shared_ptr<const ActionSet> action_set() const;

  [[nodiscard]] Value queryable_parameters() const override;
  [[nodiscard]] std::vector<std::string> insert_response_parameters() const;
  [[nodiscard]] SupportedTableActions supported_actions() const override;

  // Merges `other` (a table of the same name) into this one: its fields
  // replace same-named ones in place and new ones follow; its primary key
  // name, label, description, metadata endpoint and own action set where it
  // has one; its appearance always. ValueError "Tables must have the same
  // name to update" otherwise, changing nothing.
  void update(const APITable& other);

  // The field metadata, fetched once through the set's field_metadata (and
  // choice_field_metadata) actions and merged into `fields`. Callers on
  // other threads that come while a fetch runs wait for it and return; a
  // parent chain that leads back to this table while it fetches raises a
  // ValueError naming the table.
  void fetch(TableConnection& connection, bool save_to_cache) override;
  void fetch(TableConnection& connection, bool save_to_cache, bool force_refresh);

  // The full form without the three derived members.
  [[nodiscard]] Value cache_obj() const override;

  [[nodiscard]] std::shared_ptr<Table> clone() const override { return std::make_shared<APITable>(*this); }
  [[nodiscard]] const model::SchemaBase& kind_schema() const override;

 private:
  mutable std::mutex fetch_mutex_;
  std::condition_variable fetch_done_;
  bool fetching_fields_ = false;
  std::thread::id fetching_thread_;
};

// Puts the full table kind in the place of the minimal one (the table
// union then reads "APITable" as this class).
void register_api_table_kind();

}  // namespace vx::adaptors::api
