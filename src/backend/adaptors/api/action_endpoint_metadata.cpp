// What an endpoint action learns from the remote system beside records: the
// fields of a table and the options of its choice fields (read page by page
// from a Metadata Fields or Metadata Choice Fields endpoint), and which
// files each record has (from an Extract Attachment Metadata endpoint, one
// read per record or one per batch of 50 records).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/adaptors/api/action_endpoint.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/attachment_responses.hpp"
#include "backend/adaptors/api/endpoint_response/choice_relationship_responses.hpp"
#include "backend/adaptors/api/endpoint_response/field_metadata_response.hpp"
#include "backend/adaptors/api/endpoints/extract_paging.hpp"
#include "backend/adaptors/api/endpoints/extract_request.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/record.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api {

namespace {

// The records of one call whose metadata is asked for in one request.
constexpr std::size_t kAttachmentBatchSize = 50;

Logging& log_of(const OperationOptions& options) { return options.logger != nullptr ? *options.logger : logger.get(); }

void needs_connection(const APIConnection* connection, const std::string& operation) {
  if (connection == nullptr) throw ValueError("The '" + operation + "' action needs a connection.");
}

// Every page of the endpoint's stream, handed to `on_page` in order.
template <class Page, class OnPage>
void each_page(const ExtractEndpoint& endpoint, APIConnection& connection, PagedReadOptions options,
               const RecordPtr& record, OnPage&& on_page) {
  auto pages = paginated_requests(page_reader(endpoint, connection, record), std::move(options));
  while (auto page = pages->next()) {
    const auto* typed = dynamic_cast<const Page*>(page->get());
    if (typed == nullptr) throw TypeError("The endpoint '" + endpoint.identifier + "' answered with another page kind.");
    on_page(*typed);
  }
}

// A plain field as a choice field at the same place: the attributes a
// choice field shares with it are carried, the rest start as a new choice
// field's. The default is set once the options are known (see below).
std::unique_ptr<ChoiceField> as_choice_field(const Field& old) {
  auto made = std::make_unique<ChoiceField>();
  made->name = old.name;
  made->label = old.label;
  made->description = old.description;
  made->readable = old.readable;
  made->creatable = old.creatable;
  made->updatable = old.updatable;
  made->calculated = old.calculated;
  made->is_primary_key = old.is_primary_key;
  made->context = old.context;
  if (const auto* text = dynamic_cast<const StringField*>(&old)) made->max_length = text->max_length;
  return made;
}

using ChoiceItem = ChoiceFieldEndpointResponse::ChoiceItem;

void apply_choices(ChoiceField& field, const std::vector<const ChoiceItem*>& choices, const std::string& strategy) {
  std::vector<std::string> labels = field.labels.value_or(std::vector<std::string>{});
  // Older fields may hold fewer labels than values: a value is its own
  // label then, so both lists stay of one length.
  for (std::size_t i = labels.size(); i < field.values.size(); ++i) labels.push_back(field.values[i]);
  labels.resize(field.values.size());
  if (strategy == "overwrite") {
    field.values.clear();
    labels.clear();
    for (const ChoiceItem* c : choices) {
      field.values.push_back(c->value);
      labels.push_back(c->label);
    }
  } else if (strategy == "merge") {
    for (const ChoiceItem* c : choices) {
      const auto at = std::find(field.values.begin(), field.values.end(), c->value);
      if (at != field.values.end()) {
        labels[static_cast<std::size_t>(at - field.values.begin())] = c->label;
      } else {
        field.values.push_back(c->value);
        labels.push_back(c->label);
      }
    }
  } else {
    throw ValueError("Unknown merge strategy '" + strategy + "', expected 'overwrite' or 'merge'.");
  }
  field.labels = std::move(labels);
}

}  // namespace

// ---- fields ---------------------------------------------------------------------------

FieldMap EndpointAction::extract_field_metadata(APITable& api_table, APIConnection* connection,
                                                const OperationOptions& options) {
  Logging& log = log_of(options);
  log.debug("Extracting field metadata for table '" + api_table.name + "'");
  needs_connection(connection, "extract_field_metadata");
  const auto endpoint = endpoint_as<FieldsEndpoint>("extract_field_metadata");
  // A name given twice keeps its first place and its last definition.
  FieldMap fields;
  each_page<FieldMetadataEndpointResponse>(
      *endpoint, *connection, {.variables = options.variables, .logger = &log, .stop_check = options.stop_check},
      nullptr, [&](const FieldMetadataEndpointResponse& page) {
        if (!page.is_success) return;
        for (const auto& field : page.get_fields()) fields.set(field->name, field->clone());
      });
  return fields;
}

void EndpointAction::apply_choice_field_metadata(APITable& api_table, APIConnection* connection,
                                                 const OperationOptions& options) {
  Logging& log = log_of(options);
  const std::string& table = api_table.name;
  log.debug("Extracting choice field metadata for table '" + table + "'");
  needs_connection(connection, "apply_choice_field_metadata");
  const auto endpoint = endpoint_as<ChoiceFieldEndpoint>("apply_choice_field_metadata");

  // Every page is read before the table is touched, so a failed read
  // changes nothing.
  std::vector<ChoiceItem> gathered;
  Value suggested;
  each_page<ChoiceFieldEndpointResponse>(
      *endpoint, *connection, {.variables = options.variables, .logger = &log, .stop_check = options.stop_check},
      nullptr, [&](const ChoiceFieldEndpointResponse& page) {
        if (!page.is_success || !page.data_list.truthy()) return;
        auto choices = page.choices();
        gathered.insert(gathered.end(), std::make_move_iterator(choices.begin()), std::make_move_iterator(choices.end()));
        suggested = page.suggested_choices;
      });

  std::vector<std::string> names;
  std::unordered_map<std::string, std::vector<const ChoiceItem*>> by_field;
  for (const auto& choice : gathered) {
    auto& list = by_field[choice.field_name];
    if (list.empty()) names.push_back(choice.field_name);
    list.push_back(&choice);
  }
  for (const auto& name : names) {
    Field* field = api_table.fields.find(name);
    if (field == nullptr) {
      log.debug("Failed to find field '" + name + "' in table '" + table + "' for loading choice field options.");
      continue;
    }
    auto* choice = dynamic_cast<ChoiceField*>(field);
    Value carried_default;
    if (choice == nullptr) {
      if (!field->allow_conversion_to_choice_field) {
        log.debug("Skipping choice field conversion for '" + name + "' - conversion disabled");
        continue;
      }
      carried_default = field->default_value;
      choice = static_cast<ChoiceField*>(&api_table.fields.set(name, as_choice_field(*field)));
    }
    choice->suggested_choices = suggested.truthy();
    apply_choices(*choice, by_field[name], endpoint->merge_strategy);
    // A converted field keeps its default when the default is one of its
    // options; a choice field cannot hold any other.
    if (!carried_default.is_none()) {
      const bool known = std::any_of(choice->values.begin(), choice->values.end(),
                                     [&](const std::string& v) { return carried_default == Value(v); });
      if (known) {
        choice->default_value = carried_default;
      } else {
        log.warning("The default value '" + py_str(carried_default) + "' of field '" + name + "' in table '" + table +
                    "' is not one of its choices; the choice field has no default.");
      }
    }
  }
}

// ---- attachment metadata -------------------------------------------------------------

void EndpointAction::extract_attachment_metadata(const RecordList& records, APIConnection* connection,
                                                 const OperationOptions& options) {
  needs_connection(connection, "extract_attachment_metadata");
  const int workers = options.max_threads && *options.max_threads != 0 ? *options.max_threads : 1;
  Logging& log = log_of(options);

  // Only records never read are taken up; each gets its list at once, so a
  // failure half-way leaves none of them to be asked for again.
  RecordList taken;
  for (const auto& record : records) {
    if (!record->attachment_metadata()) taken.push_back(record);
  }
  for (const auto& record : taken) record->attachment_metadata() = std::vector<AttachmentMetadata>{};
  log.debug("Extracting attachment metadata for records");
  const auto endpoint = endpoint_as<AttachmentMetadataEndpoint>("extract_attachment_metadata");
  if (taken.empty()) return;

  const AsyncTaskOptions pool_options{.stop_check = options.stop_check,
                                      .logger = [&log](const std::string& line) { log.debug(line); },
                                      .target_name = endpoint->supports_batching
                                                         ? "extract_record_attachment_metadata_batch"
                                                         : "extract_record_attachment_metadata"};
  auto failed_page = [](const ExtractAttachmentMetadataResponse& page) {
    throw RuntimeError(errors_text(page.errors));
  };
  // Once one task has failed the call is over: tasks that have not begun
  // send nothing (the pool would start them before it sees the failure).
  std::atomic<bool> failed{false};
  auto guarded = [&failed](auto&& work) -> std::optional<AsyncResponse<int>> {
    if (failed.load()) return std::nullopt;
    try {
      work();
    } catch (...) {
      failed.store(true);
      throw;
    }
    return std::nullopt;
  };

  if (!endpoint->supports_batching) {
    auto read_record = [&](const RecordPtr& record) {
      return guarded([&] {
        each_page<ExtractAttachmentMetadataResponse>(
            *endpoint, *connection,
            {.variables = options.variables, .max_threads = 1, .logger = &log, .stop_check = options.stop_check},
            record, [&](const ExtractAttachmentMetadataResponse& page) {
              if (!page.is_success) failed_page(page);
              auto& held = *record->attachment_metadata();
              held.insert(held.end(), page.attachment_metadata_list.begin(), page.attachment_metadata_list.end());
            });
      });
    };
    AsyncTask<RecordPtr, int> pool(read_record, taken, workers, pool_options);
    (void)pool.all();
    return;
  }

  // Rows find their record by key with Python's equality (7 and "7"
  // differ), the first record of the call winning; keys that cannot be
  // hashed are compared one by one.
  std::unordered_map<Value, std::size_t, ValueHash> by_key;
  std::vector<std::size_t> unhashable;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    try {
      by_key.try_emplace(taken[i]->primary_key_value(), i);
    } catch (const TypeError&) {
      unhashable.push_back(i);
    }
  }
  auto owner_of = [&](const Value& record_id) -> std::optional<std::size_t> {
    try {
      const auto found = by_key.find(record_id);
      if (found != by_key.end()) return found->second;
    } catch (const TypeError&) {
      for (const std::size_t i : unhashable) {
        if (taken[i]->primary_key_value() == record_id) return i;
      }
    }
    return std::nullopt;
  };
  // A row may belong to a record of another batch, whose task may be
  // appending at the same moment.
  std::mutex append_mutex;

  std::vector<RecordList> batches;
  for (std::size_t at = 0; at < taken.size(); at += kAttachmentBatchSize) {
    const std::size_t end = std::min(taken.size(), at + kAttachmentBatchSize);
    batches.emplace_back(taken.begin() + static_cast<std::ptrdiff_t>(at), taken.begin() + static_cast<std::ptrdiff_t>(end));
  }
  auto read_one_batch = [&](const RecordList& batch) {
    std::vector<Value> keys;
    keys.reserve(batch.size());
    for (const auto& record : batch) keys.push_back(record->primary_key_value());
    VariableList variables = options.variables;
    variables.push_back(make_variable("id_list", "list", Value::list(std::move(keys))));
    each_page<ExtractAttachmentMetadataResponse>(
        *endpoint, *connection,
        {.variables = std::move(variables), .max_threads = 1, .logger = &log, .stop_check = options.stop_check},
        nullptr, [&](const ExtractAttachmentMetadataResponse& page) {
          if (!page.is_success) failed_page(page);
          for (const auto& row : page.attachment_metadata_list) {
            const auto owner = owner_of(row.record_id);
            if (!owner) {
              throw ValueError("Attachment metadata for record id " + py_repr(row.record_id) +
                               " matches none of the records requested.");
            }
            std::lock_guard lock(append_mutex);
            taken[*owner]->attachment_metadata()->push_back(row);
          }
        });
  };
  auto read_batch = [&](const RecordList& batch) { return guarded([&] { read_one_batch(batch); }); };
  AsyncTask<RecordList, int> pool(read_batch, std::move(batches), workers, pool_options);
  (void)pool.all();
}

}  // namespace vx::adaptors::api
