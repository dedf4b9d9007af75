// Reading, writing and counting the records of a REST table: each operation
// hands its work to the action its table's action set names, after the
// connection's own part (the refusal when there is no action, the choice
// between the single and the multiple write, the key field added to an
// extract's field list, the small-table cache).
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/api/action_set.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/extract_paging.hpp"
#include "backend/adaptors/api/endpoints/extract_request.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/core/errors.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api {

namespace {

const APITable& api_table_of(const std::shared_ptr<Table>& table) {
  const auto* api = dynamic_cast<const APITable*>(table.get());
  if (api == nullptr) {
    throw TypeError("Table '" + (table ? table->name : std::string("None")) + "' is not an API table.");
  }
  return *api;
}

// The slot's endpoint when it holds an endpoint action whose endpoint the
// adaptor still has; null for other kinds of action.
std::shared_ptr<Endpoint> endpoint_of(const ActionPtr& action) {
  if (!action || action->action_type() != "endpoint") return nullptr;
  return static_cast<const EndpointAction&>(*action).endpoint();
}

// Passes the action's chunks on one at a time, each logged, and hands a
// cancel on to the action's stream. It keeps the action set the stream's
// action belongs to: the action refreshes its table before the first page,
// and a refresh lays the adaptor's own tables over the loaded ones, which
// replaces the table's action set.
class LoggedChunks final : public Stream<RecordList> {
 public:
  LoggedChunks(std::shared_ptr<const ActionSet> set, RecordChunks source, Logging& log)
      : set_(std::move(set)), source_(std::move(source)), log_(log) {}

  std::optional<RecordList> next() override {
    auto chunk = source_->next();
    if (chunk) log_.debug("Extracted batch of " + std::to_string(chunk->size()) + " records");
    return chunk;
  }
  void cancel() noexcept override { source_->cancel(); }

 private:
  std::shared_ptr<const ActionSet> set_;  // declared first: outlives the stream of its action
  RecordChunks source_;
  Logging& log_;
};

// Does nothing until the first read, then opens the stream `open` gives
// and reads through it.
class DeferredChunks final : public Stream<RecordList> {
 public:
  explicit DeferredChunks(std::function<RecordChunks()> open) : open_(std::move(open)) {}

  std::optional<RecordList> next() override {
    if (!opened_) {
      opened_ = true;
      RecordChunks stream = open_();
      std::lock_guard lock(mutex_);
      stream_ = std::move(stream);
      if (cancelled_ && stream_) stream_->cancel();
    }
    if (!stream_) return std::nullopt;
    return stream_->next();
  }
  void cancel() noexcept override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (stream_) stream_->cancel();
  }

 private:
  std::function<RecordChunks()> open_;
  bool opened_ = false;
  std::mutex mutex_;  // stream_ and cancelled_ against a cancel from another thread
  RecordChunks stream_;
  bool cancelled_ = false;
};

bool complexity_checked(const QueryPtr& query) {
  if (!query) return false;
  const std::string_view kind = query->type_name();
  return kind == "standard" || kind == "combined_standard";
}

}  // namespace

RecordChunks APIConnection::extract(const std::shared_ptr<Table>& table, const ExtractOptions& options) {
  ExtractOptions completed = options;
  const APITable& api = api_table_of(table);
  if (completed.fields && api.primary_key_field_name &&
      std::find(completed.fields->begin(), completed.fields->end(), *api.primary_key_field_name) ==
          completed.fields->end()) {
    completed.fields->push_back(*api.primary_key_field_name);
  }
  // The table stays alive with the stream; the connection outlives every
  // stream of its own, as every other kind's does.
  return std::make_unique<DeferredChunks>([this, table, completed]() -> RecordChunks {
    const APITable& api_table = api_table_of(table);
    const auto set = api_table.action_set();
    if (!set->extract) {
      throw AssertionError("Cannot extract records from target table '" + api_table.name +
                           "' - no extract action has been specified for this table in the '" +
                           adaptor_name().value_or("None") + "' adaptor.");
    }
    Logging& log = log_of(completed.logger);
    if (should_use_in_memory(api_table) && ensure_in_memory_cache(api_table, completed)) {
      RecordList records = in_memory_cache_.filter_records(api_table.name, completed.query, completed.variables,
                                                           completed.offset, completed.limit);
      if (records.empty()) {
        log.debug("In-memory cache returned 0 records for table '" + api_table.name + "'");
        return nullptr;
      }
      log.debug("Extracted " + std::to_string(records.size()) + " records from in-memory cache for table '" +
                api_table.name + "'");
      std::vector<RecordList> one;
      one.push_back(std::move(records));
      return from_vector(std::move(one));
    }
    return std::make_unique<LoggedChunks>(set, set->extract->extract(api_table, this, completed), log);
  });
}

void APIConnection::insert(const std::shared_ptr<Table>& table, const RecordList& records,
                           std::optional<std::int64_t> batch_size, const OperationOptions& options) {
  const APITable& api = api_table_of(table);
  const auto set = api.action_set();
  if (set->insert_multiple) {
    // The batched form runs outside any one execution's procedure.
    OperationOptions batched = options;
    batched.execution = nullptr;
    set->insert_multiple->insert_multi(api, records, this, batch_size, batched);
  } else if (set->insert) {
    set->insert->insert(api, records, this, options);
  } else {
    throw AssertionError("Cannot insert records into target table '" + api.name +
                         "' - no insert or insert multiple action has been specified for this table in the '" +
                         adaptor_name().value_or("None") + "' adaptor.");
  }
  forget_cached_records(api);
}

void APIConnection::update(const std::shared_ptr<Table>& table, const RecordList& records,
                           const RecordList& existing_records, std::optional<std::int64_t> batch_size,
                           const OperationOptions& options) {
  const APITable& api = api_table_of(table);
  const auto set = api.action_set();
  if (set->update_multiple) {
    OperationOptions batched = options;
    batched.execution = nullptr;
    set->update_multiple->update_multi(api, records, existing_records, this, batch_size, batched);
  } else if (set->update) {
    set->update->update(api, records, existing_records, this, options);
  } else {
    throw AssertionError("Cannot update records on target table '" + api.name +
                         "' - no update or update multiple action has been specified for this table in the '" +
                         adaptor_name().value_or("None") + "' adaptor.");
  }
  forget_cached_records(api);
}

void APIConnection::forget_cached_records(const APITable& table) {
  // What was just written makes the table's records in memory stale; the
  // next read fills the cache again.
  if (should_use_in_memory(table) && in_memory_cache_.is_cached(table.name)) in_memory_cache_.invalidate(table.name);
}

void APIConnection::create_tables(const std::vector<std::shared_ptr<Table>>&, std::optional<bool>, Logging*, bool) {
  throw NotImplementedError("Cannot create tables on an API connection.");
}

std::int64_t APIConnection::source_count(const std::shared_ptr<Table>& table, const QueryPtr& query,
                                         const VariableList& variables, Logging* logger, const StopCheck& stop_check,
                                         bool disable_retries) {
  const APITable& api = api_table_of(table);
  Logging& log = log_of(logger);
  std::vector<Value> names;
  for (const auto& n : api.field_names()) names.emplace_back(n);
  VariableList count_variables{make_variable("table_name", "string", Value(api.name)),
                               make_variable("table_id", "string", api.id ? Value(*api.id) : Value()),
                               make_variable("field_names", "list", Value::list(std::move(names)))};
  count_variables.insert(count_variables.end(), variables.begin(), variables.end());

  if (query) {
    query->set_connection_id(id);
    query->table_name = api.name;
    if (query->is_unsatisfiable(count_variables)) {
      log.debug("Source count for table '" + api.name + "' is 0 - query is unsatisfiable.");
      return 0;
    }
  }
  if (should_use_in_memory(api)) {
    OperationOptions fill;
    fill.logger = logger;
    fill.variables = count_variables;
    fill.stop_check = stop_check;
    if (ensure_in_memory_cache(api, fill)) {
      const std::int64_t count = in_memory_cache_.count_records(api.name, query, count_variables);
      log.debug("Source count from in-memory cache for table '" + api.name + "': " + std::to_string(count));
      return count;
    }
  }

  const std::string refusal = "Cannot perform source count for table '" + api.name + "' - ";
  auto refuse_complex = [&](const filter::QueryLanguage& language) {
    if (language.build_query_instances(*query, count_variables).size() > 1) {
      throw ValueError(refusal + "the query is too complex to be used in a source count request.");
    }
  };
  const auto set = api.action_set();
  if (set->source_count) {
    if (complexity_checked(query)) {
      if (const auto endpoint = endpoint_of(set->source_count)) {
        if (const auto* language = query_language_of(*endpoint)) refuse_complex(*language);
      }
    }
    OperationOptions count;
    count.variables = count_variables;
    count.logger = logger;
    count.stop_check = stop_check;
    return set->source_count->source_count(api, this, query, count);
  }
  if (!set->extract) throw ValueError(refusal + "no source_count or extract action configured.");
  const auto endpoint = endpoint_of(set->extract);
  if (!endpoint) {
    throw ValueError(refusal + "the extract action is not an endpoint action, and no dedicated source_count action "
                               "is configured.");
  }
  const auto* extract = dynamic_cast<const ExtractEndpoint*>(endpoint.get());
  if (extract == nullptr) {
    throw TypeError("Endpoint type '" + std::string(endpoint->name()) + "' does not support source count.");
  }
  if (complexity_checked(query)) {
    if (extract->query_language == nullptr) throw ValueError(refusal + "no query language configured for this endpoint.");
    refuse_complex(*extract->query_language);
  }
  PagedReadOptions count;
  count.variables = count_variables;
  count.query = query;
  count.logger = &log;
  count.stop_check = stop_check;
  count.disable_retries = disable_retries;
  return adaptors::api::source_count(page_reader(*extract, *this), std::move(count));
}

}  // namespace vx::adaptors::api
