// The reading operations of the endpoint action: a table's records as a
// pull stream of chunks, one per page of its Extract endpoint; one record by
// its identifier through an Extract Single endpoint; record counts through a
// Source Count or an Extract endpoint.
//
// A chunk never repeats a record already handed out: services that cycle
// back to their first page, or that ignore the paging parameters, would
// otherwise make a read endless. The identifiers seen so far are kept under
// Python's equality (7 and 7.0 are one identifier, 7 and "7" two), whole
// numbers as runs (RecordIdSet), so a read of millions of records in id
// order does not hold an entry for each.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/adaptors/api/action_endpoint.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/endpoints/endpoint_kinds.hpp"
#include "backend/adaptors/api/endpoints/extract_paging.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoints/request_options.hpp"
#include "backend/adaptors/api/inflight_budget.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/record_ids.hpp"
#include "backend/adaptors/api/table.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/record.hpp"
#include "backend/filter/query.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

namespace {

// The most records one chunk of a page holds: a page of millions of rows
// is made into records a chunk at a time, as its reader takes them.
constexpr std::size_t kChunkRecords = 10'000;

// The most characters of a failed page's text that its error carries.
constexpr std::size_t kFailedPageChars = 500;

projects::VariablePtr text_variable(const std::string& name, Value value) {
  return make_variable(name, "string", std::move(value));
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Failed reads are written to the caller's log, or to the application log
// when the caller gives none, so a failure is never dropped unseen.
Logging& log_of(Logging* logger) { return logger != nullptr ? *logger : vx::logger.get(); }

// A failed page's error: the start of its text, and which request had
// that answer (an empty answer, as a redirect gives, would say nothing).
std::string failed_page_message(const ExtractEndpointResponse& page) {
  // A reply that came but could not be read says why, not what it held.
  if (!page.read_failure.empty()) {
    const std::string reply = reply_summary(page, false);
    return reply.empty() ? page.read_failure : page.read_failure + " (" + reply + ")";
  }
  // Masked before it is cut: a credential across the cut would keep its
  // first characters.
  const auto* api = dynamic_cast<const APIConnection*>(page.connection);
  const std::string whole = api != nullptr ? api->mask_credentials(page.text.str()) : page.text.str();
  std::string text(utf8::first_code_points(whole, kFailedPageChars));
  const std::string reply = reply_summary(page, false);
  if (reply.empty()) return text;
  return text.empty() ? reply : text + " (" + reply + ")";
}

std::string failed_read_line(const std::string& record_id, const std::string& table_name) {
  return "Failed to extract record with id '" + record_id + "' from table '" + table_name + "'.";
}

Value primary_key_name(const Table& table) {
  const Field* key = table.primary_key_field();
  return key != nullptr ? Value(key->name) : Value();
}

// The table variables every read hands its endpoint, after the caller's.
VariableList with_table_variables(VariableList variables, const Table& table) {
  variables.push_back(text_variable("table_name", Value(table.name)));
  variables.push_back(text_variable("table_id", optional_text(table.id)));
  variables.push_back(text_variable("primary_key_field_name", primary_key_name(table)));
  return variables;
}

Value names_value(const std::vector<std::string>& names) {
  std::vector<Value> items;
  items.reserve(names.size());
  for (const auto& n : names) items.emplace_back(n);
  return Value::list(std::move(items));
}

RetryStopCheck request_stop_check(const StopCheck& check) {
  if (!check) return {};
  return [check] {
    check();
    return false;
  };
}

// The table the records of one read belong to. Records keep their table
// alive, so they share the caller's ownership when the connection holds
// this very table, and otherwise own a copy taken after the refresh.
std::shared_ptr<Table> record_table(const APITable& api_table, const APIConnection& connection) {
  if (const auto tables = connection.tables()) {
    for (const auto& [name, table] : *tables) {
      if (table.get() == &api_table) return table;
    }
  }
  return api_table.clone();
}

// The class name of an endpoint's kind, as count errors name it.
std::string kind_class_name(const Endpoint& endpoint) {
  for (const auto& kind : ENDPOINT_KINDS) {
    if (kind.name == endpoint.name()) return std::string(kind.class_name);
  }
  return std::string(endpoint.name());
}

// What a read needs of the action's private side: its endpoint as the
// Extract kind, and a single read into the read's own table by an endpoint
// action of the set.
struct ActionAccess {
  std::function<std::shared_ptr<const ExtractEndpoint>()> extract_endpoint;
  std::function<RecordPtr(const EndpointAction&, const APITable&, const std::shared_ptr<Table>&, const std::string&,
                          APIConnection*, const OperationOptions&)>
      read_single;
};

// One read of a table, page after page; see EndpointAction::extract.
class ExtractChunks final : public Stream<RecordList> {
 public:
  ExtractChunks(const EndpointAction& action, ActionAccess access, const APITable& api_table,
                APIConnection& connection, ExtractOptions options)
      : action_(action),
        access_(std::move(access)),
        api_table_(api_table),
        connection_(connection),
        options_(std::move(options)) {}

  ExtractChunks(const ExtractChunks&) = delete;
  ExtractChunks& operator=(const ExtractChunks&) = delete;
  // A reader that stops asking before the end still hears of the rows
  // left out so far.
  ~ExtractChunks() override {
    try {
      report_dropped();
      report_skipped();
    } catch (...) {
      // A line that cannot be written changes nothing of the read.
    }
  }

  std::optional<RecordList> next() override {
    if (done_) return std::nullopt;
    try {
      if (!started_) {
        started_ = true;
        if (!prepare()) return finish();
      }
      // The chunk handed out last is the caller's now.
      for (const auto& id : handed_out_) yielded_ids_.insert(id);
      handed_out_.clear();
      for (;;) {
        if (current_) {
          if (auto chunk = next_of_page()) return chunk;
          if (done_) return finish();
          continue;
        }
        if (single_page_) {
          if (auto chunk = next_of_single_page()) return chunk;
          if (done_) return finish();
          continue;
        }
        std::optional<PagePtr> page = pages_->next();
        if (page && *page) {
          note_announced(**page);
          note_latest(**page);
        }
        if (!page) {
          if (options_.fail_when_every_read_fails && !anything_handed_out_ && first_failure_) {
            throw Error(*first_failure_);
          }
          return finish();
        }
        // Records kept whole keep their page's room taken.
        if (options_.holds_records_whole && (*page)->inflight &&
            (held_.empty() || held_.back() != (*page)->inflight)) {
          held_.push_back((*page)->inflight);
        }
        if (auto chunk = chunk_of(*page)) return chunk;
        if (done_) return finish();
      }
    } catch (...) {
      (void)finish(false);
      throw;
    }
  }

  void cancel() noexcept override {
    std::lock_guard lock(pages_mutex_);
    if (pages_) pages_->cancel();
  }

 private:
  // The steps before the first page; false when nothing is to be read.
  bool prepare() {
    if (!options_.stop_check) options_.stop_check = [] {};
    if (!options_.progress_fn) options_.progress_fn = [](int) {};
    if (!options_.max_threads || *options_.max_threads == 0) {
      options_.max_threads = static_cast<int>(connection_.max_threads);
    }
    endpoint_ = access_.extract_endpoint();
    auto& table = const_cast<APITable&>(api_table_);
    table.fetch(connection_, true);
    table_ = record_table(api_table_, connection_);
    if (action_.action_set != nullptr && action_.action_set->extract_single) {
      single_action_ = action_.action_set->extract_single;
    }
    if (single_action_ && api_table_.primary_key_field() == nullptr) {
      throw AssertionError("Primary key must be specified for table '" + api_table_.name +
                           "' in order to extract single records.");
    }
    variables_ = with_table_variables(options_.variables, api_table_);
    const auto& fields = options_.fields;
    variables_.push_back(make_variable("field_names", "list",
                                       names_value(fields && !fields->empty() ? *fields : api_table_.field_names())));
    variables_.push_back(text_variable("readable_fieldnames", Value(api_table_.readable_fieldnames())));
    if (options_.query && options_.query->is_unsatisfiable(variables_)) {
      if (options_.logger != nullptr) options_.logger->debug("Query is unsatisfiable, yielding no results.");
      return false;
    }
    const int budget = *options_.max_threads;
    page_threads_ = single_action_ ? 1 : budget;
    single_threads_ = single_action_ ? std::max(budget - 1, 1) : 0;
    const Field* key = api_table_.primary_key_field();
    std::optional<std::string> keyset_field;
    if (options_.use_keyset_pagination && key != nullptr) keyset_field = key->name;

    PagedReadOptions read;
    read.variables = variables_;
    read.query = options_.query;
    read.limit = options_.limit;
    read.offset = options_.offset;
    read.batch_size = options_.batch_size;
    read.max_threads = page_threads_;
    read.logger = options_.logger;
    read.stop_check = options_.stop_check;
    read.progress_fn = options_.progress_fn;
    read.use_keyset_pagination = options_.use_keyset_pagination;
    read.keyset_field = std::move(keyset_field);
    // The rows left out as repeats do not count towards the limit: the
    // pages come whole and the read itself stops at its limit, reading
    // single records for the rows it returns only.
    left_out_ = std::make_shared<std::atomic<std::int64_t>>(0);
    read.left_out = left_out_;
    read.early_end = early_end_;
    auto pages = paginated_requests(page_reader(*endpoint_, connection_), std::move(read));
    std::lock_guard lock(pages_mutex_);
    pages_ = std::move(pages);
    return true;
  }

  // `whole`: the read ran to its end, not into an error.
  std::optional<RecordList> finish(bool whole = true) {
    done_ = true;
    report_dropped();
    report_skipped();
    if (whole) report_early_end();
    end_single_page();
    StreamPtr<PagePtr> pages;
    {
      std::lock_guard lock(pages_mutex_);
      pages = std::move(pages_);
    }
    return std::nullopt;
  }

  // Rows of a page that goes on whose id an earlier page gave: they are
  // left out (the service repeats itself, or its ids are not unique), and
  // the read says so once when it ends.
  void dropped(std::size_t rows, const Value& id) {
    if (rows == 0) return;
    if (dropped_rows_ == 0) first_repeated_id_ = id;
    dropped_rows_ += rows;
    if (left_out_) left_out_->fetch_add(static_cast<std::int64_t>(rows));
  }

  // What the first page of each query says of the records or pages to
  // come.
  void note_announced(const ExtractEndpointResponse& page) {
    if (!page.is_success || !page.opens_query) return;
    ++queries_;
    if (!announced_) return;
    const Pagination* scheme = endpoint_->pagination;
    std::optional<std::int64_t> total;
    if (scheme != nullptr) {
      try {
        total = scheme->total_entries(ExtractResponsePageView(page));
      } catch (const std::exception&) {
        total.reset();
      }
    }
    if (total && !announced_pages_) {
      announced_records_ = announced_records_.value_or(0) + *total;
    } else if (!total && page.total_pages && !announced_records_) {
      announced_pages_ = announced_pages_.value_or(0) + *page.total_pages;
    } else {
      // A query that announces nothing, or in another way than the others:
      // the read has nothing to be held to.
      announced_ = false;
    }
  }

  // What a page that may end a read at its limit says of the end, for a
  // read of one query whose first page announced a total: its own total,
  // and whether it is the last page. Only such a page is asked: the
  // others' totals tell nothing a stop at the limit needs.
  void note_latest(const ExtractEndpointResponse& page) {
    if (!page.is_success || !announced_ || !announced_records_ || queries_ != 1) return;
    if (!options_.limit || *options_.limit <= 0 ||
        records_out_ + static_cast<std::int64_t>(page.data_list.size()) < *options_.limit) {
      return;
    }
    latest_last_ = page.is_last_page;
    try {
      latest_total_ = endpoint_->pagination->total_entries(ExtractResponsePageView(page));
    } catch (const std::exception&) {
      latest_total_.reset();
    }
  }

  // A read that ended before its service ran out of records says so, in
  // its log and to its step (every line the step is told, one a line): why
  // the paging ended early, the records or pages announced that it did
  // not reach, and a total that grew past the limit it stopped at.
  void report_early_end() {
    std::vector<std::string> lines;
    if (const auto why = early_end_->first()) lines.push_back(*why + ".");
    if (auto said = report_short()) lines.push_back(std::move(*said));
    if (auto said = report_growth()) lines.push_back(std::move(*said));
    if (lines.empty() || options_.short_read == nullptr) return;
    std::string joined;
    for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
    *options_.short_read = std::move(joined);
  }

  // A warning of the read's own, in the run's log and the application log.
  void warn_everywhere(const std::string& line) const {
    if (options_.logger != nullptr) options_.logger->warning(line);
    if (options_.logger != &vx::logger.get()) vx::logger.get().warning(line);
  }

  [[nodiscard]] bool stopped_at_limit() const {
    return options_.limit && *options_.limit > 0 && records_out_ >= *options_.limit;
  }

  // A read that ended before the records or pages its service announced
  // says so, with what it read, in the run's log and the application log;
  // the step's line. A read cut by its limit ends where it was asked to.
  std::optional<std::string> report_short() const {
    if (!announced_ || (!announced_records_ && !announced_pages_)) return std::nullopt;
    if (stopped_at_limit()) return std::nullopt;
    const std::int64_t offset = std::max<std::int64_t>(options_.offset.value_or(0), 0);
    const std::int64_t read = records_out_ + static_cast<std::int64_t>(skipped_rows_);
    std::string said;
    if (announced_records_) {
      const std::int64_t expected = *announced_records_ - offset;
      if (read >= expected) return std::nullopt;
      said = "Read " + std::to_string(read) + " of " + std::to_string(*announced_records_ - offset) +
             " records announced";
    } else {
      if (offset > 0 || pages_read_ >= *announced_pages_) return std::nullopt;
      said = "Read " + std::to_string(read) + (read == 1 ? " record" : " records") + " in " +
             std::to_string(pages_read_) + " of " + std::to_string(*announced_pages_) + " pages announced";
    }
    warn_everywhere(connection_.mask_credentials(
        said + " for table '" + api_table_.name + "': " +
        (end_cause_.empty() ? std::string("the service's pages ended there") : end_cause_ + ", and the read ended there") +
        "."));
    return said + ".";
  }

  // A read that stopped at its limit (a migration's is the count it took
  // first) where its latest page, not the last, states a larger total
  // than its first page did: the records past the limit were not read.
  std::optional<std::string> report_growth() const {
    if (!stopped_at_limit() || queries_ != 1 || !announced_ || !announced_records_ || !latest_total_ || latest_last_ ||
        *latest_total_ <= *announced_records_) {
      return std::nullopt;
    }
    const std::string grew =
        "grew from " + std::to_string(*announced_records_) + " to " + std::to_string(*latest_total_) + " records";
    warn_everywhere(connection_.mask_credentials("The total of table '" + api_table_.name + "' " + grew +
                                                 " during the read, which ended at its limit of " +
                                                 std::to_string(*options_.limit) + " records."));
    return "The total " + grew + " during the read; " + std::to_string(records_out_) + " were read.";
  }

  void report_dropped() {
    if (dropped_rows_ == 0 || dropped_reported_) return;
    dropped_reported_ = true;
    log_of(options_.logger)
        .warning(connection_.mask_credentials("Left out " + std::to_string(dropped_rows_) +
                                              (dropped_rows_ == 1 ? " row" : " rows") + " of table '" +
                                              api_table_.name + "' whose id an earlier page had given (first " +
                                              "repeated id: " + py_repr(first_repeated_id_) + ")."));
  }

  // Whether a page of `rows` rows, each one an earlier page gave, ends the
  // read. A read with a limit asks for the rows it still needs, so its last
  // page may be cut short of a whole page and hold only the rows by which
  // the service's pages overlap: those are left out and the read goes on,
  // until the rows repeated since the last new one fill a whole page.
  bool repeats_end_read(std::size_t rows) {
    repeated_since_fresh_ += rows;
    const Pagination* scheme = endpoint_->pagination;
    if (!options_.limit || *options_.limit <= 0 || scheme == nullptr || !scheme->per_page_parameter) return true;
    const auto whole = static_cast<std::size_t>(std::max<std::int64_t>(scheme->per_page_value, 1));
    return rows >= whole || repeated_since_fresh_ >= whole;
  }

  // A page of rows an earlier page gave, every one, ends the read: the
  // service went back to pages already read.
  void stop_repeating() {
    end_cause_ = "a page held only rows that earlier pages had given";
    const std::string warning = connection_.mask_credentials(
        "The page at offset " + std::to_string(page_offset_) + " of table '" + api_table_.name +
        "' held only rows that earlier pages had given - the service ignores or clamps the position; paging ends");
    log_of(options_.logger).warning(warning);
    early_end_->note(warning);
    done_ = true;
  }

  // The first chunk of one page, or none: skipped, or the read ends (done_).
  std::optional<RecordList> chunk_of(const PagePtr& page_ptr) {
    const ExtractEndpointResponse& page = *page_ptr;
    if (!page.is_success) throw Error(connection_.mask_credentials(failed_page_message(page)));
    page_offset_ = page.pagination_offset_value;
    // One object where the rows would be is the one record it is.
    const bool one_object = page.data_list.is_map() && !single_action_;
    if (!one_object && (!page.data_list.is_list() || page.data_list.size() == 0)) {
      warn_if_no_records_at_path(page);
      return std::nullopt;
    }
    if (single_action_) {
      // The page's rows are read a run at a time, as many as the read
      // still needs: a read with a limit asks for the records it returns
      // only, and a page of millions of rows is never built whole.
      single_key_ = identifier_key(page.data_list.window(0, 1).read_rows().front());
      single_page_ = page_ptr;
      single_at_ = 0;
      single_records_ = std::make_unique<PageRecords>(page_ptr, table_);
      single_made_.clear();
      page_gave_fresh_ = false;
      page_follows_ids_ = !yielded_ids_.empty();
      held_back_rows_ = 0;
      return next_of_single_page();
    }
    take_skipped();
    rows_before_page_ = rows_seen_;
    rows_seen_ += one_object ? 1 : page.data_list.size();
    current_ = std::make_unique<PageRecords>(page_ptr, table_);
    page_gave_fresh_ = false;
    page_follows_ids_ = !yielded_ids_.empty();
    held_back_rows_ = 0;
    return next_of_page();
  }

  // A page without records whose answer is not empty, where the record
  // list path finds nothing a record is made of: most likely the path does
  // not fit the service's answers, and the read would end with no records
  // and no word. Said once per read, with what the path found; the read
  // goes on as before. An empty list where the path looks is a page
  // without records, not a misfit.
  void warn_if_no_records_at_path(const ExtractEndpointResponse& page) {
    const projects::ValueOrFormula& path = endpoint_->record_list_path;
    if (warned_no_records_ || page.text.empty() || path.is_empty()) return;
    std::string found;
    if (page.data_list.is_none()) {
      found = "it finds nothing there";
    } else if (page.data_list.is_list() && page.data_list.size() == 0) {
      if (path.is_formula()) return;
      auto misfit = what_the_path_misses(page, path);
      if (!misfit) return;
      found = std::move(*misfit);
    } else {
      found = "it finds " + described(page.data_list.value());
    }
    warned_no_records_ = true;
    const std::string path_text = path.is_formula() ? *path.assignment : py_str(path.value);
    log_of(options_.logger)
        .warning(connection_.mask_credentials("The answer held no records at the record list path '" + path_text +
                                              "' of table '" + api_table_.name + "' (" + found +
                                              "): " + reply_summary(page)));
  }

  // What a value found at the record list path is, in a few words.
  static std::string described(const Value& v) {
    if (v.is_none()) return "nothing";
    if (v.is_map()) return "one object";
    if (v.is_list()) {
      std::size_t objects = 0;
      for (const Value& item : v.as_list().items) objects += item.is_map() ? 1 : 0;
      return described_list(v.as_list().items.size(), objects);
    }
    return "the single value " + utf8_prefix(py_repr(v));
  }

  static std::string described_list(std::size_t n, std::size_t objects) {
    if (n == 0) return "an empty list";
    const std::string items = std::to_string(n) + (n == 1 ? " item" : " items");
    if (objects == 0) return "a list of " + items + ", none of them an object";
    return "a list of " + items;
  }

  static std::string utf8_prefix(std::string text) {
    constexpr std::size_t kChars = 80;
    const std::string_view cut = utf8::first_code_points(text, kChars);
    return cut.size() < text.size() ? std::string(cut) + "..." : text;
  }

  // Why a text path that gave an empty list of matches found no records:
  // none when it finds an empty list where it looks (a page without
  // records). A path that takes each item or member ("$.items[*]",
  // "$.data.*") of nothing, or of what holds none of them, says what its
  // parent holds.
  static std::optional<std::string> what_the_path_misses(const ExtractEndpointResponse& page,
                                                         const projects::ValueOrFormula& path) {
    if (!path.value.is_string()) return std::nullopt;
    const std::string_view text = path.value.as_string();
    // From the body's text where a walk over it follows the path: what
    // the path finds, and what the value before its last step holds.
    if (const auto miss = page.what_the_path_finds_in_text(); miss.answered) {
      if (miss.found) return std::nullopt;
      if (miss.parent_kind == '\0' || miss.parent_kind == 'n') return "it finds nothing there";
      if (miss.parent_empty) return std::nullopt;  // an empty list or object: no records
      for (const std::string_view wildcard : {std::string_view("[*]"), std::string_view(".*")}) {
        if (!text.ends_with(wildcard)) continue;
        const std::string_view parent = text.substr(0, text.size() - wildcard.size());
        if (parent.empty() || parent == "$") return std::nullopt;
        const std::string held = miss.parent_kind == '[' ? described_list(miss.items, miss.objects)
                                 : miss.parent_kind == '{' ? std::string("one object")
                                                           : described(miss.single);
        std::string found = "it finds nothing there: '" + std::string(parent) + "' holds " + held;
        if (wildcard == ".*" && miss.parent_kind == '[') {
          found += ", and '.*' takes the members of an object; '" + std::string(parent) + "[*]' takes the items of a list";
        }
        return found;
      }
      return "it finds nothing there";
    }
    try {
      if (!page.get_value_by_path(text).is_none()) return std::nullopt;
      for (const std::string_view wildcard : {std::string_view("[*]"), std::string_view(".*")}) {
        if (!text.ends_with(wildcard)) continue;
        const std::string_view parent = text.substr(0, text.size() - wildcard.size());
        if (parent.empty() || parent == "$") return std::nullopt;
        const Value held = page.get_value_by_path(parent);
        if (held.is_none()) return "it finds nothing there";
        if (!held.truthy()) return std::nullopt;  // an empty list or object: no records
        std::string found = "it finds nothing there: '" + std::string(parent) + "' holds " + described(held);
        if (wildcard == ".*" && held.is_list()) {
          found += ", and '.*' takes the members of an object; '" + std::string(parent) + "[*]' takes the items of a list";
        }
        return found;
      }
    } catch (const std::exception&) {
      return std::nullopt;  // a path the page cannot answer says nothing of its records
    }
    return "it finds nothing there";
  }

  // Rows that are not objects make no records: passed over, counted over
  // the read, and said once when it ends, with the first one's place among
  // the rows the read was given (from 1).
  // The page in hand is let go, its skipped rows counted.
  void take_skipped() {
    if (!current_) return;
    if (current_->skipped() > 0) {
      if (skipped_rows_ == 0) {
        first_skipped_at_ = rows_before_page_ + current_->first_skipped() + 1;
        first_skipped_text_ = current_->first_skipped_text();
      }
      skipped_rows_ += current_->skipped();
    }
    current_.reset();
  }

  void report_skipped() {
    take_skipped();
    if (skipped_rows_ == 0 || skipped_reported_) return;
    skipped_reported_ = true;
    const projects::ValueOrFormula& path = endpoint_->record_list_path;
    const std::string path_text = path.is_formula() ? *path.assignment : py_str(path.value);
    log_of(options_.logger)
        .warning(connection_.mask_credentials(
            "Skipped " + std::to_string(skipped_rows_) + (skipped_rows_ == 1 ? " row" : " rows") + " of table '" +
            api_table_.name + "' that " + (skipped_rows_ == 1 ? "is" : "are") + " not an object at the record list path '" +
            path_text + "' (the first at row " + std::to_string(first_skipped_at_) + ": " +
            utf8_prefix(first_skipped_text_) + ")."));
  }

  // The next chunk of the page in hand: its next rows made into records,
  // without those whose id an earlier chunk gave. None when the page is
  // through (or the read ends: a page that gave nothing new, done_).
  std::optional<RecordList> next_of_page() {
    while (current_) {
      // Rows after the last record the read's limit needs are not read, so
      // none of them is said to be passed over.
      std::size_t chunk = kChunkRecords;
      if (options_.limit && *options_.limit > 0) {
        const std::int64_t left = *options_.limit - records_out_;
        if (left <= 0) {
          take_skipped();
          done_ = true;
          return std::nullopt;
        }
        chunk = std::min(chunk, static_cast<std::size_t>(left));
      }
      RecordList records = current_->take(chunk);
      const bool page_ends = current_->done();
      if (page_ends) take_skipped();
      RecordList fresh;
      fresh.reserve(records.size());
      std::optional<Value> repeated;
      for (auto& record : records) {
        if (record->primary_key_value().is_none() || !yielded_ids_.contains(record->primary_key_value())) {
          fresh.push_back(std::move(record));
        } else if (!repeated) {
          repeated = record->primary_key_value();
        }
      }
      if (repeated) {
        // Counted once the page shows it goes on: a page that gives
        // nothing new ends the read instead.
        if (held_back_rows_ == 0) held_back_id_ = *repeated;
        held_back_rows_ += records.size() - fresh.size();
      }
      if (!fresh.empty()) {
        if (!page_gave_fresh_) ++pages_read_;
        page_gave_fresh_ = true;
        repeated_since_fresh_ = 0;
        if (held_back_rows_ > 0) dropped(held_back_rows_, held_back_id_);
        held_back_rows_ = 0;
        for (const auto& record : fresh) {
          if (!record->primary_key_value().is_none()) handed_out_.push_back(record->primary_key_value());
        }
        records_out_ += static_cast<std::int64_t>(fresh.size());
        return fresh;
      }
      if (page_ends) {
        if (!page_gave_fresh_ && page_follows_ids_ && repeats_end_read(held_back_rows_)) {
          stop_repeating();
        } else if (held_back_rows_ > 0) {
          dropped(held_back_rows_, held_back_id_);
        }
        held_back_rows_ = 0;
      }
    }
    return std::nullopt;
  }

  // The page in hand is let go.
  void end_single_page() {
    single_records_.reset();
    single_made_.clear();
    single_page_.reset();
  }

  // The next chunk of the single-record page in hand: the records of its
  // next rows, each read by its identifier, without the rows whose id an
  // earlier chunk gave. None when the page is through (or the read ends:
  // its limit reached, or a page that gave nothing new, done_).
  std::optional<RecordList> next_of_single_page() {
    while (single_page_) {
      const PageRows& all = single_page_->data_list;
      std::size_t wanted = kChunkRecords;
      if (options_.limit && *options_.limit > 0) {
        const std::int64_t left = *options_.limit - records_out_;
        if (left <= 0) {
          end_single_page();
          done_ = true;
          return std::nullopt;
        }
        wanted = std::min(wanted, static_cast<std::size_t>(left));
      }
      const std::vector<Value> rows = all.window(single_at_, wanted).read_rows();
      single_at_ += rows.size();
      const bool page_ends = rows.empty() || single_at_ >= all.size();
      if (auto chunk = single_record_chunk(rows, page_ends)) return chunk;
      if (done_ || page_ends) end_single_page();
    }
    return std::nullopt;
  }

  // The records of these rows of the page in hand, the last of the page
  // when `page_ends`.
  std::optional<RecordList> single_record_chunk(const std::vector<Value>& rows, bool page_ends) {
    const std::string& key = single_key_;
    std::vector<Value> record_ids;
    record_ids.reserve(rows.size());
    std::optional<Value> repeated;
    for (const auto& row : rows) {
      const Value* id = row.is_map() ? row.as_map().find(Value(key)) : nullptr;
      if (id == nullptr) throw KeyError(py_repr(Value(key)));
      if (!yielded_ids_.contains(*id)) {
        record_ids.push_back(*id);
      } else if (!repeated) {
        repeated = *id;
      }
    }
    // The page's own records fill what the full reads leave empty: made a
    // run at a time beside its rows.
    while (single_made_.size() < rows.size() && !single_records_->done()) {
      auto more = single_records_->take(rows.size() - single_made_.size());
      if (more.empty()) break;
      for (auto& record : more) single_made_.push_back(std::move(record));
    }
    page_data_.clear();
    for (std::size_t i = 0; i < rows.size() && !single_made_.empty(); ++i) {
      const Value& id = *rows[i].as_map().find(Value(key));
      if (!yielded_ids_.contains(id)) page_data_.insert_or_assign(id, single_made_.front()->data());
      single_made_.pop_front();
    }
    if (record_ids.empty()) {
      // Counted once the page shows it goes on: a page that gives nothing
      // new ends the read instead.
      if (held_back_rows_ == 0 && repeated) held_back_id_ = *repeated;
      held_back_rows_ += rows.size();
      if (page_ends) {
        if (!page_gave_fresh_ && page_follows_ids_ && repeats_end_read(held_back_rows_)) {
          stop_repeating();
        } else if (held_back_rows_ > 0) {
          dropped(held_back_rows_, held_back_id_);
        }
        held_back_rows_ = 0;
      }
      return std::nullopt;
    }
    if (!page_gave_fresh_) ++pages_read_;
    page_gave_fresh_ = true;
    repeated_since_fresh_ = 0;
    if (held_back_rows_ > 0) dropped(held_back_rows_, held_back_id_);
    held_back_rows_ = 0;
    if (repeated) dropped(rows.size() - record_ids.size(), *repeated);

    // Each failed read's line, by identifier: the read may have to fail
    // with the first of them (fail_when_every_read_fails).
    std::mutex failures_mutex;
    std::unordered_map<Value, std::string, ValueHash> failures;
    auto failed = [&](const Value& id, std::string line) {
      if (!options_.fail_when_every_read_fails || first_failure_) return;
      std::lock_guard lock(failures_mutex);
      failures.try_emplace(id, std::move(line));
    };
    auto read_one = [&](const Value& id) -> std::optional<AsyncResponse<RecordPtr>> {
      try {
        RecordPtr record = completed(read_record(id), id);
        if (!record) failed(id, failed_read_line(py_str(id), api_table_.name));
        return AsyncResponse<RecordPtr>{std::move(record)};
      } catch (const std::exception& e) {
        std::string line =
            "Error extracting record with id '" + py_str(id) + "' from table '" + api_table_.name + "': " + e.what();
        log_of(options_.logger).error(line);
        failed(id, std::move(line));
        return std::nullopt;
      }
    };
    RecordList chunk;
    if (single_threads_ == 1) {
      // One read at a time: on this thread, as a pool of one worker would
      // run them (the stop check before each), without its hand-overs.
      for (const auto& id : record_ids) {
        options_.stop_check();
        auto read = read_one(id);
        if (read && read->value) chunk.push_back(std::move(read->value));
      }
    } else {
      AsyncTask<Value, RecordPtr> pool(read_one, record_ids, single_threads_,
                                       {.stop_check = options_.stop_check,
                                        .logger = pool_logger(),
                                        .target_name = "extract_single_record"});
      for (auto& record : pool.all()) {
        if (record) chunk.push_back(std::move(record));
      }
    }
    if (!first_failure_) {
      for (const auto& id : record_ids) {
        if (auto found = failures.find(id); found != failures.end()) {
          first_failure_ = std::move(found->second);
          break;
        }
      }
    }
    records_out_ += static_cast<std::int64_t>(record_ids.size());
    if (chunk.empty()) return std::nullopt;
    anything_handed_out_ = true;
    for (const auto& record : chunk) {
      if (!record->primary_key_value().is_none()) handed_out_.push_back(record->primary_key_value());
    }
    for (const auto& id : record_ids) {
      if (!id.is_none()) handed_out_.push_back(id);
    }
    return chunk;
  }

  // The key under which this page's rows hold their identifiers.
  const std::string& identifier_key(const Value& first_row) {
    attempt_keys_ = {api_table_.primary_key_field()->name, "id", "ID", "Id"};
    if (first_row.is_map()) {
      for (const auto& key : attempt_keys_) {
        if (first_row.as_map().find(Value(key)) != nullptr) return key;
      }
    }
    throw Error("Could not find primary key to use to find ids for '" + api_table_.name + "'.");
  }

  RecordPtr read_record(const Value& id) {
    OperationOptions single;
    single.variables = variables_;
    single.logger = options_.logger;
    single.stop_check = options_.stop_check;
    const std::string record_id = py_str(id);
    // An endpoint action of this kind reads into the table of this read;
    // any other kind goes through its own operation.
    if (const auto* endpoint_action = dynamic_cast<const EndpointAction*>(single_action_.get())) {
      return access_.read_single(*endpoint_action, api_table_, table_, record_id, &connection_, single);
    }
    return single_action_->extract_single_record(api_table_, record_id, &connection_, single);
  }

  // The full record with one value per field of the table: its own where it
  // has one, else its page row's.
  RecordPtr completed(RecordPtr record, const Value& id) const {
    if (!record) return nullptr;
    const auto found = page_data_.find(id);
    const RecordData* row = found != page_data_.end() ? &found->second : nullptr;
    const auto layout = table_->record_layout();
    std::vector<Value> values;
    values.reserve(layout->size());
    for (const auto& name : layout->names()) {
      const Value* own = record->data().find(name);
      if (own != nullptr && !own->is_none()) {
        values.push_back(*own);
      } else if (const Value* filled = row != nullptr ? row->find(name) : nullptr) {
        values.push_back(*filled);
      } else {
        values.emplace_back();
      }
    }
    record->data() = RecordData(layout, std::move(values));
    record->set_primary_key_value();
    return record;
  }

  PoolLogger pool_logger() const {
    if (options_.logger == nullptr) return {};
    return [logger = options_.logger](const std::string& line) { logger->debug(line); };
  }

  const EndpointAction& action_;
  ActionAccess access_;
  const APITable& api_table_;
  APIConnection& connection_;
  ExtractOptions options_;

  bool started_ = false;
  bool done_ = false;
  std::shared_ptr<const ExtractEndpoint> endpoint_;
  std::shared_ptr<Table> table_;
  std::shared_ptr<Action> single_action_;
  VariableList variables_;
  int page_threads_ = 1;
  int single_threads_ = 0;
  std::mutex pages_mutex_;  // pages_ against cancel()
  StreamPtr<PagePtr> pages_;

  // The page whose records are being handed out, a chunk at a time.
  std::unique_ptr<PageRecords> current_;
  bool page_gave_fresh_ = false;   // the page in hand gave a record
  bool page_follows_ids_ = false;  // ids were handed out before the page in hand
  std::size_t held_back_rows_ = 0;  // its rows left out, not yet counted
  std::size_t repeated_since_fresh_ = 0;  // rows of pages of repeats since the last new row
  Value held_back_id_;
  std::vector<std::shared_ptr<InflightCharge>> held_;  // holds_records_whole: until the stream is gone
  RecordIdSet yielded_ids_;
  std::vector<Value> handed_out_;  // remembered when the caller asks again
  bool anything_handed_out_ = false;
  bool warned_no_records_ = false;
  // Rows the read was given before the page in hand, and with it.
  std::size_t rows_before_page_ = 0;
  std::size_t rows_seen_ = 0;
  std::int64_t records_out_ = 0;  // records handed out by the read
  std::size_t skipped_rows_ = 0;
  std::size_t first_skipped_at_ = 0;
  std::string first_skipped_text_;
  bool skipped_reported_ = false;
  std::size_t dropped_rows_ = 0;  // rows left out for an id an earlier page gave
  Value first_repeated_id_;
  bool dropped_reported_ = false;
  std::shared_ptr<std::atomic<std::int64_t>> left_out_;  // dropped rows, for the pages' limit
  // What the first page of each query announced: records or pages (not
  // both); announced_ false once one query announced neither, or the other.
  bool announced_ = true;
  std::optional<std::int64_t> announced_records_;
  std::optional<std::int64_t> announced_pages_;
  std::int64_t pages_read_ = 0;  // pages that gave a record not read before
  std::string end_cause_;  // why the read ended early, when it knows
  std::shared_ptr<EarlyEnd> early_end_ = std::make_shared<EarlyEnd>();  // why the paging ended a query early
  std::int64_t page_offset_ = 0;  // of the page in hand
  std::int64_t queries_ = 0;  // queries whose first page came
  // What the latest page said of the end (see note_latest).
  std::optional<std::int64_t> latest_total_;
  bool latest_last_ = false;
  std::optional<std::string> first_failure_;  // of the single reads, in page and row order
  std::vector<std::string> attempt_keys_;
  // The single-record page in hand, read a run of rows at a time: the
  // rows taken so far, the key of their ids, and the page's records made
  // beside them (more than asked for when its rows are values).
  PagePtr single_page_;
  std::size_t single_at_ = 0;
  std::string single_key_;
  std::unique_ptr<PageRecords> single_records_;
  std::deque<RecordPtr> single_made_;
  std::unordered_map<Value, RecordData, ValueHash> page_data_;  // of the rows in hand
};

}  // namespace

RecordChunks EndpointAction::extract(const APITable& api_table, APIConnection* connection,
                                     const ExtractOptions& options) {
  if (connection == nullptr) throw ValueError("The 'extract' action needs a connection.");
  ActionAccess access;
  access.extract_endpoint = [this] { return endpoint_as<ExtractEndpoint>("extract"); };
  access.read_single = [](const EndpointAction& action, const APITable& table, const std::shared_ptr<Table>& into,
                          const std::string& record_id, APIConnection* live, const OperationOptions& single) {
    return action.read_single_record(table, into, record_id, live, single);
  };
  return std::make_unique<ExtractChunks>(*this, std::move(access), api_table, *connection, options);
}

RecordPtr EndpointAction::extract_single_record(const APITable& api_table, const std::string& record_id,
                                                APIConnection* connection, const OperationOptions& options) {
  if (connection == nullptr) throw ValueError("The 'extract_single' action needs a connection.");
  return read_single_record(api_table, record_table(api_table, *connection), record_id, connection, options);
}

RecordPtr EndpointAction::read_single_record(const APITable& api_table, const std::shared_ptr<Table>& into,
                                             const std::string& record_id, APIConnection* connection,
                                             const OperationOptions& options) const {
  const auto endpoint = endpoint_as<ExtractSingleEndpoint>("extract_single");
  VariableList variables = options.variables;
  variables.push_back(text_variable("id", Value(record_id)));
  variables = with_table_variables(std::move(variables), api_table);
  RequestOptions request;
  request.variables = std::move(variables);
  request.logger = options.logger;
  request.stop_check = request_stop_check(options.stop_check);
  const auto answer = endpoint->request(*connection, request);
  const auto* response = dynamic_cast<const ExtractSingleEndpointResponse*>(answer.get());
  if (response == nullptr || !response->is_success) {
    Logging& log = log_of(options.logger);
    log.error(failed_read_line(record_id, api_table.name));
    if (answer) log.debug(errors_text(answer->errors));
    return nullptr;
  }
  return response->make_record(into);
}

std::int64_t EndpointAction::source_count(const APITable& api_table, APIConnection* connection,
                                          const QueryPtr& query, const OperationOptions& options) {
  if (connection == nullptr) throw ValueError("The 'source_count' action needs a connection.");
  const_cast<APITable&>(api_table).fetch(*connection, true);
  VariableList variables = with_table_variables(options.variables, api_table);
  variables.push_back(make_variable("field_names", "list", names_value(api_table.field_names())));
  const auto found = endpoint();
  if (const auto* counting = dynamic_cast<const SourceCountEndpoint*>(found.get())) {
    CountOptions count;
    count.variables = std::move(variables);
    count.query = query;
    count.logger = options.logger;
    count.stop_check = options.stop_check;
    return get_count(*counting, *connection, count);
  }
  if (const auto* extracting = dynamic_cast<const ExtractEndpoint*>(found.get())) {
    PagedReadOptions count;
    count.variables = std::move(variables);
    count.query = query;
    count.logger = options.logger;
    count.stop_check = options.stop_check;
    return api::source_count(page_reader(*extracting, *connection), std::move(count));
  }
  throw ValueError("Endpoint type '" + (found ? kind_class_name(*found) : std::string("None")) +
                   "' does not support source count.");
}

}  // namespace vx::adaptors::api
