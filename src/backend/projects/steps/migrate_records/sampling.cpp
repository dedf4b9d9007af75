// Sampling validation of the records a Migrate Records chunk wrote: a random
// share of the created and updated records is read back from the target in
// one list query and compared, field by mapped field, with what was sent.
// Findings mark the source records' reports and the run log; they never
// stop the chunk.
#include <algorithm>
#include <exception>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/table.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/migrate_records/migrate_records.hpp"

namespace vx::projects {

namespace {

constexpr const char* kTitle = "Sampling Validation";

bool is_empty_text(const Value& v) { return v.is_string() && v.as_string().empty(); }

// One value absent, the other the empty text.
bool null_and_empty(const Value& a, const Value& b) {
  return (a.is_none() && is_empty_text(b)) || (b.is_none() && is_empty_text(a));
}

bool written(const Record& record) {
  const auto& status = record.record_report().status;
  return status == RecordStatus::CREATED || status == RecordStatus::UPDATED;
}

// k of n (n > 0) at `percentage`: at least one, at most all.
std::size_t sample_size(std::size_t n, std::int64_t percentage) {
  const auto share = static_cast<std::size_t>((static_cast<unsigned __int128>(n) *
                                               static_cast<unsigned __int128>(percentage)) / 100);
  return std::min(n, std::max<std::size_t>(1, share));
}

// k of the records, uniformly without replacement, in the order drawn.
std::vector<RecordPtr> draw_sample(std::vector<RecordPtr> records, std::size_t k) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (std::size_t i = 0; i < k; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, records.size() - 1);
    std::swap(records[i], records[pick(rng)]);
  }
  records.resize(k);
  return records;
}

const Value& field_value(const Record& record, const std::string& field) {
  static const Value absent;
  const Value* v = record.data().find(field);
  return v != nullptr ? *v : absent;
}

// The lower-cased text form; none when the value cannot be told as text.
std::optional<std::string> lower_text(const Value& v) {
  try {
    return unicode::lower(py_str(v));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> as_number(const Value& v) {
  try {
    return float_conversion(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool MigrateRecords::values_match(const Value& value1, const Value& value2, bool treat_null_as_empty) {
  if (value1.is_none() && value2.is_none()) return true;
  if (treat_null_as_empty && null_and_empty(value1, value2)) return true;
  if (value1.is_none() || value2.is_none()) return false;
  if (value1 == value2) return true;
  const auto text1 = lower_text(value1);
  const auto text2 = lower_text(value2);
  if (text1 && text2 && *text1 == *text2) return true;
  const auto number1 = as_number(value1);
  if (!number1) return false;
  const auto number2 = as_number(value2);
  return number2 && *number1 == *number2;
}

void MigrateRecords::validate_sampling_target(const std::vector<RecordPtr>& target_records, Execution& execution,
                                              StepExecution& step_execution) {
  if (!options.validation_settings) return;
  const ValidationSettings& settings = *options.validation_settings;
  if (!settings.enable_sampling_check || settings.sampling_percentage <= 0) return;
  const auto table = target_table();
  if (!table) {
    throw ValueError("Could not find table '" + target_table_name.value_or("") + "' on the target connection.");
  }
  if (!table->supported_actions().query) return;

  Logging& log = execution.get_logger();
  log.info("Performing sampling target validation...");
  step_execution.set_activity_message("Validating sample of migrated records...");

  std::vector<RecordPtr> successful;
  for (const auto& record : target_records) {
    if (record && written(*record)) successful.push_back(record);
  }
  if (successful.empty()) {
    log.debug("No successful records to validate via sampling.");
    return;
  }
  const std::size_t n = successful.size();
  const std::size_t k = sample_size(n, settings.sampling_percentage);
  const std::vector<RecordPtr> sample = draw_sample(std::move(successful), k);
  log.info("Validating " + std::to_string(k) + " of " + std::to_string(n) + " records (" +
           std::to_string(settings.sampling_percentage) + "% sample)...");

  auto ids = std::make_shared<filter::ValueSet>();
  for (const auto& record : sample) {
    if (!record->primary_key_value().is_none()) ids->insert(record->primary_key_value());
  }
  if (ids->empty()) {
    log.warning("No target record IDs available for sampling validation. This may be due to the target adaptor "
                "not returning IDs after insert/update.");
    return;
  }
  const auto connection = target_connection();
  if (!connection) {
    throw ValueError("Could not find connection with ID '" + target_connection_id.value_or("") + "'.");
  }

  try {
    // Without a key field the written records cannot be named in a query:
    // the check reports it and the chunk goes on.
    if (!table->primary_key_field_name) {
      throw ValueError("Target table '" + table->name + "' has no primary key field.");
    }
    const std::string& key_field = *table->primary_key_field_name;
    auto query = filter::ListQuery::create(connection->id, target_table_name, key_field, std::nullopt, ids);
    query->set_step(this);

    adaptors::ExtractOptions read;
    read.query = query;
    read.variables = target_variables();
    for (auto& v : execution.execution_variables()) read.variables.push_back(std::move(v));
    read.logger = &log;
    read.stop_check = execution.stop_check_fn();
    read.max_threads = 1;
    read.execution = &execution;

    // Keyed by the read-back key, Python's equality: 5 and 5.0 meet, 5 and
    // "5" do not; a key read twice keeps its later record.
    std::unordered_map<Value, RecordPtr, ValueHash> extracted;
    adaptors::RecordChunks chunks = connection->extract(table, read);
    while (auto chunk = chunks->next()) {
      for (auto& r : *chunk) extracted.insert_or_assign(field_value(*r, key_field), std::move(r));
    }

    std::int64_t failures = 0;
    for (const auto& record : sample) {
      const RecordPtr source = record->source_record();
      // Looked up under the key the query asked for: the one the write
      // reported, which the target may have assigned itself.
      const Value& id = record->primary_key_value();
      const auto found = id.is_none() ? extracted.end() : extracted.find(id);
      if (found == extracted.end()) {
        const std::string message =
            "Sampling validation failed: Record with ID '" + py_str(id) + "' not found in target after migration";
        if (source) source->record_report().error(message);
        log.error(message);
        ++failures;
        continue;
      }
      const Record& retrieved_record = *found->second;
      bool record_failed = false;
      for (const auto& [field, mapping] : field_mappings) {
        if (mapping && mapping->exclude_from_sampling) continue;
        if (!table->fields.contains(field)) continue;
        const Value& sent = field_value(*record, field);
        const Value& retrieved = field_value(retrieved_record, field);
        if (settings.treat_null_as_empty && null_and_empty(sent, retrieved)) {
          log.debug("Sampling: field '" + field + "' \xE2\x80\x94 null/empty equivalence matched (sent=" +
                    py_repr(sent) + ", retrieved=" + py_repr(retrieved) + ")");
        }
        if (values_match(sent, retrieved, settings.treat_null_as_empty)) continue;
        const std::string message = "Sampling validation mismatch for field '" + field + "': sent '" + py_str(sent) +
                                    "' but retrieved '" + py_str(retrieved) + "'";
        if (source) source->record_report().warning(message);
        log.warning(message);
        if (!record_failed) {
          record_failed = true;
          ++failures;
        }
      }
    }

    ValidationResult result;
    result.title = kTitle;
    const std::string sampled = std::to_string(k);
    if (failures > 0) {
      log.warning("Sampling validation completed with " + std::to_string(failures) + " failure(s) out of " + sampled +
                  " sampled record(s).");
      result.type = ValidationResultType::Warning;
      result.message =
          "Completed with " + std::to_string(failures) + " failure(s) out of " + sampled + " sampled records";
    } else {
      log.info("Sampling validation passed: All " + sampled + " sampled record(s) matched.");
      result.type = ValidationResultType::Success;
      result.message = "Passed: All " + sampled + " sampled records matched";
    }
    step_execution.add_validation_result(std::move(result));
  } catch (const std::exception& e) {
    // A stop noticed by the read-back ends only this check: the run's next
    // stop check outside it raises again.
    log.error(std::string("Error during sampling validation: ") + e.what());
  }
}

}  // namespace vx::projects
