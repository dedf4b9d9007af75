#pragma once
// The complete record lists of small tables, held in memory for one
// connection object, so reads, counts and pages of those tables are
// answered with the system's own filters instead of the remote service.
// Nothing is written to disk. Every operation takes the cache's mutex, so
// concurrent steps may share it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"
#include "backend/data_model/record.hpp"

namespace vx::filter {
class Query;
}
namespace vx::projects {
class Variable;
}

namespace vx::adaptors {

struct InMemoryTableStatus {
  std::string table_name;
  std::int64_t record_count = 0;
  std::string fetched_at;  // ISO 8601, "+00:00", fraction only when not zero

  [[nodiscard]] Value to_json() const;
  static const model::SchemaBase& model_schema();
};

class InMemoryTableCache {
 public:
  using Records = std::vector<RecordPtr>;
  using Variables = std::vector<std::shared_ptr<projects::Variable>>;

  [[nodiscard]] std::vector<std::string> cached_table_names() const;
  [[nodiscard]] bool is_cached(const std::string& table_name) const;
  [[nodiscard]] std::int64_t get_record_count(const std::string& table_name) const;
  // Replaces the table's records and time; a table stored again keeps its
  // place.
  void set_records(const std::string& table_name, Records records);
  void invalidate(const std::string& table_name);
  void clear();
  [[nodiscard]] std::vector<InMemoryTableStatus> get_status() const;
  [[nodiscard]] std::optional<InMemoryTableStatus> get_table_status(const std::string& table_name) const;

  // The stored records (the same objects) that pass `query`, in stored
  // order, then `offset` dropped and at most `limit` kept. A record whose
  // data is empty never passes; one whose test raises a missing-key,
  // wrong-type or invalid-value error is left out (debug line); any other
  // error reaches the caller.
  [[nodiscard]] Records filter_records(const std::string& table_name,
                                       const std::shared_ptr<filter::Query>& query = nullptr,
                                       const Variables& variables = {}, std::optional<std::int64_t> offset = std::nullopt,
                                       std::optional<std::int64_t> limit = std::nullopt) const;
  [[nodiscard]] std::int64_t count_records(const std::string& table_name,
                                           const std::shared_ptr<filter::Query>& query = nullptr,
                                           const Variables& variables = {}) const;

 private:
  struct Entry {
    std::string table_name;
    std::shared_ptr<const Records> records;
    DateTime fetched_at;
  };
  [[nodiscard]] const Entry* find(const std::string& table_name) const;
  [[nodiscard]] static InMemoryTableStatus status_of(const Entry& e);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // in the order tables were first stored
};

}  // namespace vx::adaptors
