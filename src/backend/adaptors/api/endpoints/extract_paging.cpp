#include "backend/adaptors/api/endpoints/extract_paging.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoint_response/extract_response.hpp"
#include "backend/adaptors/api/endpoints/request_options.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/endpoints/paging/cursors.hpp"
#include "backend/adaptors/api/endpoints/paging/flags.hpp"
#include "backend/adaptors/api/endpoints/paging/next_addresses.hpp"
#include "backend/adaptors/api/endpoints/paging/offsets.hpp"
#include "backend/adaptors/api/endpoints/paging/page_numbers.hpp"
#include "backend/adaptors/api/endpoints/paging/repeats.hpp"
#include "backend/adaptors/api/endpoints/paging/rows.hpp"
#include "backend/adaptors/api/endpoints/paging/totals.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/adaptors/api/inflight_budget.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/concurrency/async_gen.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/steps/failure_trace.hpp"

namespace vx::adaptors::api {

// The rules of each paging kind live in paging/, one file a kind.
using namespace paging;

namespace {

using projects::VariablePtr;
using Variables = std::vector<VariablePtr>;

Logging& log_of(Logging* logger) { return logger != nullptr ? *logger : vx::logger.get(); }

// A query that ends before its service ran out of records says so: the
// warning in the read's log, and to the read's reader.
void end_early(Logging& log, const std::shared_ptr<EarlyEnd>& early_end, const std::string& warning) {
  log.warning(warning);
  if (early_end) early_end->note(warning);
}

// The warning for a page without rows that still says more follow.
std::string empty_page_warning(const ExtractEndpointResponse& page) {
  return "The page at offset " + std::to_string(page.pagination_offset_value) + " held no records but " +
         *page.more_after_empty + " - paging ends";
}

Variables concat(Variables a, const Variables& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::optional<std::string> table_name_of(const Variables& variables) {
  for (const auto& v : variables) {
    if (!v || v->name != "table_name") continue;
    if (v->value.is_none()) return std::nullopt;
    return v->value.is_string() ? v->value.as_string() : py_str(v->value);
  }
  return std::nullopt;
}

std::string optional_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "None"; }

ExtractRequestOptions request_options(const PagedReadOptions& o) {
  ExtractRequestOptions r;
  r.limit = o.limit;
  r.offset = o.offset;
  r.query = o.query;
  r.disable_retries = o.disable_retries;
  return r;
}

// What a received page holds in memory: its body as kept by the reply and
// the response, and its decoded rows.
std::uint64_t page_bytes(const ExtractEndpointResponse& page) {
  // Rows read from the body are records only once they are taken: a page
  // holds its text, and its value tree only where something built it.
  std::uint64_t n = page.json_object.built() ? approximate_bytes(page.json_object.value()) : 0;
  if (page.http_response) {
    const HTTPResponse& reply = *page.http_response;
    n += reply.content.size();
    if (!reply.text.same_buffer(reply.content)) n += reply.text.size();
    if (!page.text.same_buffer(reply.text)) n += page.text.size();
  } else {
    n += page.text.size();
  }
  if (const Value* text = page.variable_dict.peek("text"); text != nullptr && text->is_string()) {
    n += text->as_string().size();
  }
  return n;
}

// Puts the pages of one batch on `charge` (a new one of `share` when none
// was reserved), counted at their real size.
void charge_pages(const std::vector<PagePtr>& pages, std::shared_ptr<InflightCharge> charge,
                  const std::shared_ptr<InflightRead>& share) {
  if (!charge) {
    if (!share) return;
    charge = share->reserve(false);
  }
  std::uint64_t bytes = 0;
  for (const auto& page : pages) bytes += page_bytes(*page);
  charge->settle(bytes);
  for (const auto& page : pages) page->inflight = charge;
}

// --- batch halving ---------------------------------------------------------------------

class Halving {
 public:
  Halving(const PageReader& reader, BatchRequest& batch)
      : reader_(reader),
        batch_(batch),
        endpoint_(*reader.endpoint),
        scheme_(endpoint_.pagination),
        page_numbers_(scheme_ != nullptr && positions_by_page_number(*scheme_)),
        table_(table_name_of(batch.variables)),
        log_(log_of(batch.logger)) {}

  std::vector<PagePtr> fetch(std::int64_t offset, std::int64_t size, std::optional<std::int64_t> cap) {
    if (table_) {
      const auto cached = endpoint_.table_batch_size_cache.get(*table_);
      if (cached && *cached < size) {
        log_.info("Attempted to retrieve records with batch larger than cached batch size. Splitting batches");
        // A page-numbered page that cannot be halved on page boundaries is
        // asked for whole; it may still answer in time.
        if (can_split(offset, size)) return split(offset, size, cap);
      }
    }
    if (size < batch_.min_batch_size) {
      log_.error("Hit minimum batch size " + std::to_string(batch_.min_batch_size));
      throw Error("Batch size too small");
    }
    // A page-numbered request always asks for its own size, so that the
    // page index and the page size agree.
    const std::int64_t limit = page_numbers_ ? size : std::min(size, cap.value_or(size));
    PageRequest request;
    request.endpoint_info = batch_.endpoint_info;
    Variables position;
    if (scheme_ != nullptr) {
      position = scheme_->apply_offset(request.endpoint_info, offset,
                                       page_numbers_ ? std::optional<std::int64_t>(size) : batch_.read_page_size);
    }
    request.variables = concat(batch_.variables, position);
    request.force_new_url = batch_.force_new_url;
    request.options = batch_.options;
    request.options.limit = limit;
    request.options.offset = offset;
    if (page_numbers_ && batch_.service_page_rows && size > 0) {
      request.options.offset = first_record_of_page(offset, size, *batch_.service_page_rows);
    }
    request.logger = batch_.logger;
    request.stop_check = batch_.stop_check;
    PagePtr page;
    try {
      page = send(request, offset);
    } catch (const ServerTimeoutException&) {
      if (auto halves = on_timeout("Server", offset, size, limit)) return std::move(*halves);
      throw;
    } catch (const HttpTimeoutError& e) {
      // An exchange that reached its deadline was answering all along: a
      // half would take as long again, so the read ends with the deadline.
      // A request that found no free connection of the client within its
      // time-out was never sent: a half would wait as long again behind the
      // same requests, so the read ends with that wait.
      if (e.phase() == TimeoutPhase::deadline || e.phase() == TimeoutPhase::pool) throw;
      if (auto halves = on_timeout("Client", offset, size, limit)) return std::move(*halves);
      throw;
    }
    if (!page) throw Error("No response received for the batch at offset " + std::to_string(offset) + ".");
    const std::size_t rows = row_count(*page);
    if (rows > static_cast<std::size_t>(size)) {
      log_.error("Got more records (" + std::to_string(rows) + ") than current batch size (" + std::to_string(size) +
                 ")");
    }
    return {page};
  }

 private:
  // The request sent, and sent again after a time-out as the endpoint's
  // strategy says when it retries time-outs: a page asked for again may
  // answer in time, and a page that cannot be halved has no other way on.
  // The time-out of the last attempt reaches the halving. A time-out of
  // the whole exchange's deadline, or of the wait for a free connection,
  // is not a page's and is not retried here.
  PagePtr send(const PageRequest& request, std::int64_t offset) {
    const RetryStrategy* strategy = reader_.retry_strategy;
    const bool retried = strategy != nullptr && strategy->retry_timeouts && !request.options.disable_retries;
    const std::int64_t attempts = retried ? std::max<std::int64_t>(strategy->total, 1) : 1;
    for (std::int64_t attempt = 1;; ++attempt) {
      try {
        return reader_.send(request);
      } catch (const ServerTimeoutException&) {
        if (attempt >= attempts) throw;
      } catch (const HttpTimeoutError& e) {
        if (attempt >= attempts || e.phase() == TimeoutPhase::deadline || e.phase() == TimeoutPhase::pool) throw;
      }
      log_.info("The page request at offset " + std::to_string(offset) + " timed out; attempt " +
                std::to_string(attempt + 1) + "/" + std::to_string(attempts) + " after " +
                strategy->backoff_text(attempt) + " seconds.");
      RetryStrategy::interruptible_sleep(strategy->backoff_time(attempt), [&request] {
        if (request.stop_check) request.stop_check();
        return false;
      });
    }
  }

  // The halves of a batch that timed out, or none when the time-out must
  // reach the caller as it is.
  std::optional<std::vector<PagePtr>> on_timeout(const char* kind, std::int64_t offset, std::int64_t size,
                                                 std::int64_t limit) {
    if (size >= 2 && !can_split(offset, size)) {
      log_.warning(std::string(kind) + " timeout detected - the page of " + std::to_string(size) +
                   " records at offset " + std::to_string(offset) +
                   " cannot be split into halves aligned on page boundaries");
      return std::nullopt;
    }
    log_.warning(std::string(kind) + " timeout detected - splitting batches");
    if (size < 2) {
      log_.error("Hit minimum batch size " + std::to_string(batch_.min_batch_size) +
                 " during timeout - cannot split further");
      throw Error("Batch size too small");
    }
    return split(offset, size, limit);
  }

  [[nodiscard]] bool can_split(std::int64_t offset, std::int64_t size) const {
    if (size < 2) return false;
    if (!page_numbers_) return true;
    return halves_on_page_boundaries(offset, size);
  }

  std::vector<PagePtr> split(std::int64_t offset, std::int64_t size, std::optional<std::int64_t> cap) {
    if (size < 2) throw ValueError("original_batch_size must be at least 2, got " + std::to_string(size));
    const std::int64_t first = size / 2;
    const std::int64_t second = size - first;
    log_.info("Split into batches of sizes: " + std::to_string(first) + " and " + std::to_string(second));
    if (table_) endpoint_.table_batch_size_cache.lower(*table_, second);
    auto pages = fetch(offset, first, cap);
    auto rest = fetch(offset + first, second, cap);
    pages.insert(pages.end(), rest.begin(), rest.end());
    return pages;
  }

  const PageReader& reader_;
  BatchRequest& batch_;
  const ExtractEndpoint& endpoint_;
  const Pagination* scheme_;
  const bool page_numbers_;
  const std::optional<std::string> table_;
  Logging& log_;
};

// --- the shared state of one planned read ---------------------------------------------------

struct BatchPlan {
  EndpointInfo endpoint_info;
  Variables variables;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::optional<Value> query_string;
  // The room reserved for the batch's pages; none: taken when they arrive.
  std::shared_ptr<InflightCharge> charge;
};

// What the pool after the first batch needs of it, kept while its rest
// comes: its planned size, the records it gave, the first page's total
// and whether it ended the read.
struct FirstBatch {
  std::int64_t size = 0;
  std::int64_t records = 0;
  std::optional<std::int64_t> count;
  bool break_flag = false;
};

// The pages of one batch, and the records it was planned for. A short
// batch handed on before its window was filled names the rest of it.
struct BatchResult {
  std::vector<PagePtr> pages;
  std::int64_t planned = 0;
  std::optional<BatchPlan> rest{};
};

class PlannedRead {
 public:
  PlannedRead(const PageReader& reader, PagedReadOptions options, int max_threads)
      : reader(reader),
        options(std::move(options)),
        scheme(*reader.endpoint->pagination),
        max_threads(max_threads),
        per_page(this->options.batch_size.value_or(scheme.per_page_value)),
        page_numbers(positions_by_page_number(scheme)),
        refill_short_batches(positions_by_offset(scheme)),
        supports_source_count(scheme.supports_source_count()),
        info(this->options.endpoint_info != nullptr ? *this->options.endpoint_info : reader.endpoint->endpoint_info),
        total_limit(this->options.limit),
        skip(rows_before(scheme, per_page, this->options.offset.value_or(0))),
        offset(this->options.offset.value_or(0) - skip),
        log(log_of(this->options.logger)),
        inflight(reader.budget ? reader.budget->start_read() : nullptr) {}

  PageReader reader;
  const PagedReadOptions options;
  const Pagination& scheme;
  const int max_threads;
  const std::int64_t per_page;
  const bool page_numbers;
  const bool refill_short_batches;
  const bool supports_source_count;
  const EndpointInfo info;
  const std::optional<std::int64_t> total_limit;
  // Rows of the first page before the asked offset, dropped in each query
  // instance (page numbers); `offset` is where the instances start reading.
  const std::int64_t skip;
  const std::int64_t offset;
  Logging& log;
  // This read's share of the connection's memory for pages in flight;
  // none: not bounded (a sender of its own).
  const std::shared_ptr<InflightRead> inflight;

  // Notes the rows of a full first page of a page-numbered service when
  // they differ from the size asked (see BatchRequest::service_page_rows).
  // Set before any later page is planned.
  void learn_page_rows(std::int64_t rows) {
    std::int64_t unknown = 0;
    if (rows > 0 && rows != per_page) service_page_rows_.compare_exchange_strong(unknown, rows);
  }

  void set_instances(std::size_t n) {
    pages_.assign(n, 0);
    percent_.assign(n, 0);
    ahead_.assign(n, 0);
  }

  [[nodiscard]] bool limit_reached() {
    std::lock_guard lock(mu_);
    return total_limit && records_yielded_ >= limit_now();
  }
  [[nodiscard]] std::int64_t remaining() {
    std::lock_guard lock(mu_);
    return total_limit ? limit_now() - records_yielded_ : per_page;
  }

  // Whether the reader counts the rows it leaves out (see
  // PagedReadOptions::left_out): the pages go to it whole.
  [[nodiscard]] bool reader_limits() const { return total_limit && options.left_out; }

  // The records of the limit that neither came nor are planned in instance
  // `index` (the page size without a limit).
  [[nodiscard]] std::int64_t unplanned(std::size_t index) {
    std::lock_guard lock(mu_);
    return total_limit ? limit_now() - records_yielded_ - ahead_[index] : per_page;
  }

  // Waits while instance `index` has batches planned and not yet handed on
  // that cover what is left of the limit: a batch planned now might bring
  // records past it. When those batches have come, the planner decides
  // again (they may have come back short). False when `stopped` says so.
  bool await_unplanned(std::size_t index, const std::function<bool()>& stopped) {
    std::unique_lock lock(mu_);
    while (total_limit && ahead_[index] > 0 && limit_now() - records_yielded_ - ahead_[index] <= 0) {
      settled_.wait_for(lock, std::chrono::milliseconds(50));
      lock.unlock();
      const bool stop = stopped();
      lock.lock();
      if (stop) return false;
    }
    return true;
  }

  void planned(std::size_t index, std::int64_t size) {
    std::lock_guard lock(mu_);
    ahead_[index] += size;
  }

  // A batch of instance `index` was handed on (or dropped).
  void settled(std::size_t index, std::int64_t size) {
    {
      std::lock_guard lock(mu_);
      ahead_[index] -= size;
    }
    settled_.notify_all();
  }

  // The page check: whether the page counts as a success, and whether it
  // is the last. Reports progress for pages that know their page total.
  std::pair<bool, bool> process_response(const ExtractEndpointResponse& page, std::size_t instance) {
    log.debug("process_response() - status code " + std::to_string(page.status_code) + " - for " +
              std::to_string(row_count(page)) + " records.");
    if (!page.is_success) {
      log.error(reader.mask("Error in response: " + failure_summary(page)));
      return {false, false};
    }
    if (page.total_pages && *page.total_pages != 0) {
      std::lock_guard lock(mu_);
      ++pages_[instance];
      percent_[instance] = static_cast<int>(100 * pages_[instance] / *page.total_pages);
      report_locked();
    }
    if (page.is_last_page) {
      log.debug(reader.mask(std::string("response.is_last_page=True response.total_pages=") +
                            optional_text(page.total_pages) + " response.next_url=" +
                            (page.next_url ? py_repr(Value(*page.next_url)) : std::string("None"))));
    }
    return {true, page.is_last_page};
  }

  // The limit trim: the page to hand on (or none) and whether its instance
  // ends with it.
  std::pair<PagePtr, bool> trim(PagePtr page) {
    std::lock_guard lock(mu_);
    const std::int64_t count = record_count(*page);
    if (!total_limit || page->data_list.is_none() || reader_limits()) {
      records_yielded_ += count;
      return {std::move(page), false};
    }
    const std::int64_t left = limit_now() - records_yielded_;
    if (left <= 0) {
      log.debug("Skipping response - already at limit (" + std::to_string(records_yielded_) + "/" +
                std::to_string(*total_limit) + ")");
      return {nullptr, true};
    }
    if (count >= left && page->data_list.is_list()) {
      // The rows after the last record the read needs are not read.
      keep_leading_rows(*page, left);
      records_yielded_ += left;
      log.debug("Trimmed response from " + std::to_string(count) + " to " + std::to_string(left) + " records");
      return {std::move(page), true};
    }
    records_yielded_ += count;
    return {std::move(page), false};
  }

  // One batch: its pages through halving, a short batch completed, every
  // page checked. With `hand_on_short` (a batch made on the consumer's own
  // thread), and on a pool's thread once the connection has no room for
  // another page, a short batch is handed on as it came, naming the rest of
  // its window, which the consumer fetches once it has these pages: pages
  // of a service that sends far more than the record list path takes would
  // otherwise all be held at once, and past the connection's bound.
  AsyncResponse<BatchResult> make_request(const BatchPlan& plan, std::size_t instance, const PagingStopCheck& stop,
                                          const std::stop_token* abandoned, bool hand_on_short = false) {
    try {
      stop();
      std::vector<PagePtr> pages = fetch(plan, plan.offset, plan.size, stop);
      std::optional<BatchPlan> rest_of_window;
      if (refill_short_batches) {
        // A service that caps its pages below the planned size answers
        // short while more rows follow: the rest of the window is fetched
        // before the batch is handed on, or those rows would be skipped by
        // the next planned offset.
        std::int64_t covered = static_cast<std::int64_t>(success_rows(pages));
        while (covered < plan.size && !pages.empty()) {
          if (!more_rows_follow(*pages.back())) break;
          log.debug("Batch at offset " + std::to_string(plan.offset) + " came back with " + std::to_string(covered) +
                    " of " + std::to_string(plan.size) + " records - fetching the rest");
          if (hand_on_short || !room_for_another(pages)) {
            rest_of_window.emplace(BatchPlan{plan.endpoint_info, plan.variables, plan.offset + covered, plan.size - covered,
                                   plan.query_string, nullptr});
            break;
          }
          auto rest = fetch(plan, plan.offset + covered, plan.size - covered, stop);
          const auto more = static_cast<std::int64_t>(success_rows(rest));
          pages.insert(pages.end(), rest.begin(), rest.end());
          if (more == 0) break;
          covered += more;
        }
      }
      if (pages.empty()) throw Error("No responses received from recursive adaptive batches");
      charge_pages(pages, plan.charge, inflight);
      bool last_page = false;
      for (const auto& page : pages) {
        const auto [success, last] = process_response(*page, instance);
        if (!success) {
          throw Error(reader.mask("A response failure was encountered in this batch: " + failure_summary(*page)));
        }
        last_page = last;
      }
      // A page number's offset is a guess, and so is an end judged on it:
      // the planning stops only at an end the page says whatever its place
      // (the consumer judges the rest, see InstanceStream::take).
      if (last_page && page_numbers) last_page = ends_wherever(scheme, *pages.back());
      const std::int64_t planned = plan.size - (rest_of_window ? rest_of_window->size : 0);
      return {BatchResult{std::move(pages), planned, std::move(rest_of_window)}, last_page};
    } catch (const std::exception& e) {
      // A batch abandoned because its reader went away is no error.
      if (abandoned == nullptr || !abandoned->stop_requested()) {
        log.info(projects::failure_trace(e));
        log.error(reader.mask(std::string("Error making async request: ") + e.what()));
      }
      throw;
    }
  }

  // The batch arguments for `offset` in query instance `index`, or none
  // when the planner ends. Batches of the instance planned and not yet
  // handed on count against the limit, so that no batch is sent whose
  // records the read could not use.
  // `until`: the position the batches planned ahead stop at, the end the
  // first page's total gives (none: no end known).
  std::optional<BatchPlan> plan(std::int64_t at, const filter::QueryInstance* instance,
                                std::optional<std::int64_t> custom_limit, std::size_t index,
                                std::optional<std::int64_t> until = std::nullopt) {
    if (options.stop_check) options.stop_check();
    if (limit_reached()) {
      log.debug("get_paginated_kwargs: limit reached, stopping generation");
      return std::nullopt;
    }
    if (until && at >= *until) {
      log.debug("get_paginated_kwargs: the first page's total is planned, stopping generation");
      return std::nullopt;
    }
    BatchPlan p;
    p.endpoint_info = info;
    const Variables position = scheme.apply_offset(p.endpoint_info, at, per_page);
    std::int64_t size = per_page;
    const std::int64_t left = unplanned(index);
    // Page-numbered reads keep one page size; limits trim the pages.
    if (!page_numbers) {
      size = std::min(size, left);
      if (custom_limit) size = std::min(size, *custom_limit);
    } else if (left <= 0) {
      size = 0;
    }
    if (size <= 0) return std::nullopt;
    p.variables = concat(options.variables, position);
    if (instance != nullptr) {
      const auto safe = non_colliding(instance->context, p.variables);
      p.variables.insert(p.variables.end(), safe.begin(), safe.end());
      p.query_string = query_text_value(*instance);
    }
    p.offset = at;
    p.size = size;
    planned(index, size);
    return p;
  }

 private:
  std::vector<PagePtr> fetch(const BatchPlan& plan, std::int64_t at, std::int64_t size, const PagingStopCheck& stop) {
    BatchRequest batch;
    batch.endpoint_info = plan.endpoint_info;
    batch.variables = plan.variables;
    batch.force_new_url = options.force_new_url;
    batch.min_batch_size = 1;
    batch.max_batch_size = size;
    batch.offset = at;
    batch.options.limit = size;
    batch.options.query_string = plan.query_string;
    batch.options.disable_retries = options.disable_retries;
    batch.logger = options.logger;
    batch.stop_check = stop;
    batch.read_page_size = per_page;
    if (const std::int64_t rows = service_page_rows_.load(); rows > 0) batch.service_page_rows = rows;
    return recursive_adaptive_batches(reader, std::move(batch));
  }

  // Whether the connection has room for one more page of this read beside
  // `pages`, received and not yet counted.
  [[nodiscard]] bool room_for_another(const std::vector<PagePtr>& pages) const {
    if (!inflight) return true;
    std::uint64_t bytes = 0;
    for (const auto& page : pages) bytes += page_bytes(*page);
    return inflight->has_room(bytes);
  }

  // The limit with the rows the reader left out added (mu_ held).
  [[nodiscard]] std::int64_t limit_now() const {
    return *total_limit + (options.left_out ? options.left_out->load() : 0);
  }

  // Several query instances report the mean of their percentages.
  void report_locked() {
    if (!options.progress_fn || percent_.empty()) return;
    long sum = 0;
    for (int p : percent_) sum += p;
    options.progress_fn(static_cast<int>(sum / static_cast<long>(percent_.size())));
  }

  std::mutex mu_;
  std::condition_variable settled_;
  std::int64_t records_yielded_ = 0;
  std::vector<std::int64_t> pages_;
  std::vector<int> percent_;
  std::vector<std::int64_t> ahead_;  // per instance: planned records not yet handed on
  std::atomic<std::int64_t> service_page_rows_{0};  // 0: as asked, or not yet known
};

// The stop check of one request: the caller's, and the stop of the stream
// that owns the request (its consumer went away or it was stopped).
PagingStopCheck joined_stop(const PagingStopCheck& caller, std::shared_ptr<std::atomic<bool>> closed,
                            std::optional<std::stop_token> token = std::nullopt) {
  return [caller, closed = std::move(closed), token = std::move(token)] {
    if (closed->load() || (token && token->stop_requested())) throw ExecutionCancelled();
    if (caller) caller();
  };
}

// The planner of one query instance's pool, drawn by the pool's intake
// thread (never by the consumer): before it plans a batch it waits until
// the batches already planned leave room under the limit, and until the
// connection has room for one more page of this read.
class PlannerStream final : public Stream<BatchPlan> {
 public:
  PlannerStream(std::shared_ptr<PlannedRead> read, std::optional<filter::QueryInstance> instance, std::size_t index,
                std::shared_ptr<std::int64_t> planner, std::optional<std::int64_t> custom_limit,
                std::optional<std::int64_t> until, std::shared_ptr<std::atomic<bool>> closed)
      : read_(std::move(read)),
        instance_(std::move(instance)),
        index_(index),
        planner_(std::move(planner)),
        custom_limit_(custom_limit),
        until_(until),
        closed_(std::move(closed)) {}

  std::optional<BatchPlan> next() override {
    if (done_) return std::nullopt;
    // Ends the waits: the pool stops drawing, or the read is stopped.
    const auto stopped = [this] {
      if (cancelled_.load() || closed_->load()) return true;
      if (read_->options.stop_check) read_->options.stop_check();
      return false;
    };
    try {
      if (!read_->await_unplanned(index_, stopped)) return end();
      std::shared_ptr<InflightCharge> charge;
      if (read_->inflight) {
        charge = read_->inflight->reserve(true, stopped);
        if (!charge) return end();
      }
      auto p = read_->plan(*planner_, instance_ ? &*instance_ : nullptr, custom_limit_, index_, until_);
      if (!p) return end();
      *planner_ += p->size;  // planned batches advance by their planned size
      p->charge = std::move(charge);
      return p;
    } catch (...) {
      done_ = true;
      throw;
    }
  }

  void cancel() noexcept override { cancelled_.store(true); }

 private:
  std::optional<BatchPlan> end() {
    done_ = true;
    return std::nullopt;
  }

  std::shared_ptr<PlannedRead> read_;
  const std::optional<filter::QueryInstance> instance_;
  const std::size_t index_;
  std::shared_ptr<std::int64_t> planner_;
  const std::optional<std::int64_t> custom_limit_;
  const std::optional<std::int64_t> until_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::atomic<bool> cancelled_{false};
  bool done_ = false;
};

// The pages of one query instance on the planned route.
class InstanceStream final : public Stream<PagePtr> {
 public:
  InstanceStream(std::shared_ptr<PlannedRead> read, std::optional<filter::QueryInstance> instance, std::size_t index,
                 int threads)
      : read_(std::move(read)), instance_(std::move(instance)), index_(index), threads_(threads), skip_(read_->skip) {}

  ~InstanceStream() override { close_pool(); }

  std::optional<PagePtr> next() override {
    for (;;) {
      if (!ready_.empty()) {
        PagePtr page = std::move(ready_.front());
        ready_.pop_front();
        return page;
      }
      if (ended_) {
        drop_rest();
        close_pool();
        return std::nullopt;
      }
      if (end_by_total_) {
        end_or_read_on();
        continue;
      }
      if (rest_) {
        next_of_rest();
        continue;
      }
      if (first_) {
        after_first_batch();
        continue;
      }
      if (!started_) {
        started_ = true;
        first_batch();
        continue;
      }
      if (in_line_) {
        next_in_line();
        continue;
      }
      std::shared_ptr<Pool> pool;
      {
        std::lock_guard lock(mu_);
        pool = pool_;
      }
      if (!pool || closed_->load()) {
        ended_ = true;
        continue;
      }
      auto result = pool->next();
      if (!result) {
        // The planning stopped at the end the first page's total gave, and
        // no page yet said it was the last (the total grew, or pages came
        // smaller than the first): the read goes on one page at a time.
        if (capped_) {
          close_pool();
          capped_ = false;
          in_line_ = true;
          continue;
        }
        // The planning stopped at the limit, counting rows that the reader
        // has since left out: one request at a time says whether more are
        // needed.
        if (read_->reader_limits() && !read_->limit_reached()) {
          close_pool();
          in_line_ = true;
          continue;
        }
        ended_ = true;
        continue;
      }
      // A page judged the last ends the instance: the batches planned
      // after it are dropped, whether they came or failed, so that the
      // records do not depend on how many went ahead.
      if (take(std::move(*result))) ended_ = true;
    }
  }

  void cancel() noexcept override {
    closed_->store(true);
    abandon_.request_stop();
    std::shared_ptr<Pool> pool;
    {
      std::lock_guard lock(mu_);
      pool = pool_;
    }
    if (pool) pool->force_stop();
  }

 private:
  using Pool = AsyncTask<BatchPlan, BatchResult>;

  const filter::QueryInstance* instance() const { return instance_ ? &*instance_ : nullptr; }

  // The next batch made on the consumer's thread, checked as a pool's
  // worker checks each item before it starts.
  void next_in_line() {
    PlannedRead& read = *read_;
    if (closed_->load()) {
      ended_ = true;
      return;
    }
    auto plan = read.plan(*planner_, instance(), custom_limit_, index_);
    if (!plan) {
      ended_ = true;
      return;
    }
    *planner_ += plan->size;  // planned batches advance by their planned size
    if (read.options.stop_check) read.options.stop_check();
    // On the consumer's thread the batch never waits for room: what holds
    // the room is this consumer's to give back.
    if (read.inflight) plan->charge = read.inflight->reserve(false);
    const std::stop_token token = abandon_.get_token();
    auto result = read.make_request(*plan, index_, joined_stop(read.options.stop_check, closed_, token), &token, true);
    // The pages say themselves whether the instance ends with them (see
    // take), not the batch's flag: a page number's offset is a guess.
    if (take(std::move(result.value))) ended_ = true;
  }

  // The rest of a short batch's window, on the consumer's thread once the
  // pages before it were taken: one request, itself handed on short again.
  void next_of_rest() {
    PlannedRead& read = *read_;
    BatchPlan plan = std::move(*rest_);
    rest_.reset();
    if (closed_->load()) {
      read.settled(index_, plan.size);
      ended_ = true;
      return;
    }
    if (read.inflight) plan.charge = read.inflight->reserve(false);
    const std::stop_token token = abandon_.get_token();
    auto result = read.make_request(plan, index_, joined_stop(read.options.stop_check, closed_, token), &token, true);
    std::int64_t records = 0;
    const bool broke = take(std::move(result.value), &records);
    if (first_) {
      first_->records += records;
      first_->break_flag = result.break_flag;
    }
    if (broke || (result.break_flag && !first_)) ended_ = true;
  }

  // A rest of a batch no longer to be fetched leaves the look-ahead.
  void drop_rest() {
    if (!rest_) return;
    read_->settled(index_, rest_->size);
    rest_.reset();
  }

  void first_batch() {
    PlannedRead& read = *read_;
    auto plan = read.plan(read.offset, instance(), std::nullopt, index_);
    if (!plan) {
      ended_ = true;
      return;
    }
    auto first = read.make_request(*plan, index_, joined_stop(read.options.stop_check, closed_), nullptr, true);
    const PagePtr first_page = first.value.pages.empty() ? nullptr : first.value.pages.front();
    if (first_page) first_page->opens_query = true;
    if (read.page_numbers && first.value.pages.size() == 1 && first_page &&
        shows_own_page_rows(*first_page, read.per_page)) {
      read.learn_page_rows(static_cast<std::int64_t>(row_count(*first_page)));
    }
    // What the pool needs of the first page is read now: the page itself
    // goes to the consumer, and is not kept while the rest of the first
    // batch comes.
    FirstBatch state;
    state.size = plan->size;
    state.break_flag = first.break_flag;
    if (read.supports_source_count && first_page) {
      const ExtractResponsePageView view(*first_page);
      state.count = read.scheme.total_entries(view);
      read.log.debug("Ran initial request to calculate source count: " + optional_text(state.count));
    }
    const bool broke = take(std::move(first.value), &state.records);
    if (broke) {
      drop_rest();
      ended_ = true;
      return;
    }
    first_ = state;
  }

  // The pool of the batches after the first, once all of the first batch
  // was taken.
  void after_first_batch() {
    PlannedRead& read = *read_;
    const FirstBatch first = *first_;
    first_.reset();
    const std::int64_t first_records = first.records;
    if (read.options.single_page_per_query) {
      ended_ = true;
      return;
    }
    std::optional<std::int64_t> custom_limit;
    const std::optional<std::int64_t> count = first.count;
    if (count) {
      custom_limit = *count - first_records;
      if (*custom_limit <= 0) {
        ended_ = true;
        return;
      }
    }
    // A page number names a page of the service's own size, whatever that
    // page held: the next one is one page on. An offset is a record's place,
    // and the next batch starts after the records that came.
    auto planner = std::make_shared<std::int64_t>(read.offset + (read.page_numbers ? first.size : first_records));
    planner_ = planner;
    custom_limit_ = custom_limit;
    if (threads_ == 1) {
      // One request at a time, none ahead of the consumer: the batches are
      // made on the consumer's own thread, with no pool to hand them over.
      in_line_ = true;
      return;
    }
    // Batches planned ahead stop where the first page's total says the
    // records end: an offset at the total, a page number after the pages
    // of the first page's size that hold the rest.
    std::optional<std::int64_t> until;
    if (count && read.page_numbers) {
      until = pages_end_at(*planner, *count, received_, read.offset, first.size);
    } else if (count && !read.page_numbers) {
      until = *count;
    }
    capped_ = until.has_value();
    auto read_ptr = read_;
    const std::size_t index = index_;
    auto closed = closed_;
    auto stream = std::make_unique<PlannerStream>(read_ptr, instance_, index, planner, custom_limit, until, closed);
    auto task = [read_ptr, index, closed](BatchPlan plan, std::stop_token token) -> std::optional<AsyncResponse<BatchResult>> {
      return read_ptr->make_request(plan, index, joined_stop(read_ptr->options.stop_check, closed, token), &token);
    };
    AsyncTaskOptions pool_options;
    pool_options.stop_check = read.options.stop_check;
    pool_options.max_size = static_cast<std::size_t>(threads_);
    pool_options.target_name = "make_request";
    auto pool = std::make_shared<Pool>(std::move(task), std::move(stream), threads_, std::move(pool_options));
    std::lock_guard lock(mu_);
    if (closed_->load()) {
      ended_ = true;
      return;
    }
    pool_ = std::move(pool);
  }

  // Hands the batch's pages on through the page checks and the limit
  // trim; true when the instance ends with them.
  bool take(BatchResult batch, std::int64_t* records = nullptr) {
    // The batch leaves the look-ahead only once its records are counted,
    // or the planner would see room that is not there.
    struct Settle {
      PlannedRead& read;
      std::size_t index;
      std::int64_t planned;
      ~Settle() { read.settled(index, planned); }
    } settle{*read_, index_, batch.planned};
    for (auto& page : batch.pages) {
      if (previous_rows_.repeated_by(*page)) {
        end_early(read_->log, read_->options.early_end,
                  "The page at offset " + std::to_string(page->pagination_offset_value) +
                      " repeats the previous page - the service ignores or clamps the position; paging of this "
                      "query ends");
        ended_ = true;
        return true;
      }
      if (page->more_after_empty) {
        end_early(read_->log, read_->options.early_end, read_->reader.mask(empty_page_warning(*page)));
        ended_ = true;
        return true;
      }
      const bool last = judged_last(*page);
      if (skip_ > 0) {
        const std::int64_t dropped = drop_leading_rows(*page, skip_);
        skip_ -= dropped;
        // The dropped rows were read: the next batch starts after them.
        if (records != nullptr) *records += dropped;
      }
      if (read_->refill_short_batches) {
        // A service that sends more rows than a batch asked for sends the
        // first rows of the batches planned after it as well: those rows
        // were handed on already, and leave the later page.
        drop_rows_handed_on(*page, handed_until_);
      }
      const std::optional<std::int64_t> total = last ? end_by_total(*page) : std::nullopt;
      auto [kept, stop] = read_->trim(std::move(page));
      if (kept) {
        if (records != nullptr) *records += static_cast<std::int64_t>(row_count(*kept));
        ready_.push_back(std::move(kept));
      }
      if (total && !stop) {
        end_by_total_ = total;
        rest_ = std::move(batch.rest);
        return false;
      }
      if (stop || last) {
        ended_ = true;
        return true;
      }
    }
    rest_ = std::move(batch.rest);
    return false;
  }

  // The total by which `page`, judged the last, ends a read by offsets
  // after the first batch whose reader leaves rows out: the rows it left
  // out took places up to that total, so the end is judged again once the
  // reader has had the page (end_or_read_on). None for any other end.
  std::optional<std::int64_t> end_by_total(const ExtractEndpointResponse& page) const {
    if (!read_->refill_short_batches || !read_->options.left_out || !planner_ || row_count(page) == 0) {
      return std::nullopt;
    }
    return total_reached(read_->scheme, page, handed_until_);
  }

  // The pages ended at a total that counted rows the reader left out: the
  // read goes on one request at a time after the last row handed on until
  // the rows it kept reach the total.
  void end_or_read_on() {
    const std::int64_t total = *end_by_total_;
    end_by_total_.reset();
    if (kept_rows_reach(handed_until_, read_->options.left_out->load(), total) || rest_) {
      ended_ = true;
      return;
    }
    close_pool();
    capped_ = false;
    in_line_ = true;
    *planner_ = handed_until_;
  }

  // Whether `page`, the next in order, is the last of the instance. A page
  // number says where a page is, not how many records came before it: when
  // pages differ in size the end by a total is judged on the records the
  // service sent so far, counted here in order.
  bool judged_last(const ExtractEndpointResponse& page) {
    if (!read_->page_numbers || !page.is_success) return page.is_last_page;
    const std::int64_t before = received_;
    received_ += static_cast<std::int64_t>(row_count(page));
    return ends_after(read_->scheme, page, before);
  }

  void close_pool() {
    std::shared_ptr<Pool> pool;
    {
      std::lock_guard lock(mu_);
      pool = std::move(pool_);
    }
    if (pool) pool->force_stop();
    pool.reset();  // joins the workers
  }

  std::shared_ptr<PlannedRead> read_;
  const std::optional<filter::QueryInstance> instance_;
  const std::size_t index_;
  const int threads_;
  std::deque<PagePtr> ready_;
  SeenRows previous_rows_;
  bool started_ = false;
  bool ended_ = false;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::shared_ptr<Pool> pool_;
  // At one thread, or after the batches planned ahead: the batches are
  // made in line, from this planner.
  bool in_line_ = false;
  // The batches planned ahead stop at the first page's total.
  bool capped_ = false;
  std::shared_ptr<std::int64_t> planner_;
  std::optional<std::int64_t> custom_limit_;
  std::stop_source abandon_;
  std::int64_t skip_;  // rows still to drop before the asked offset
  // By offsets: the position past the last row handed on.
  std::int64_t handed_until_ = 0;
  // By page numbers: the records the service sent in the pages taken.
  std::int64_t received_ = read_->offset;
  // The rest of a short batch, fetched before anything after it.
  std::optional<BatchPlan> rest_;
  // A page judged the last by a total was handed on: the end is judged
  // again once its reader has had it.
  std::optional<std::int64_t> end_by_total_;
  // The first batch, taken while its rest comes; the pool starts after.
  std::optional<FirstBatch> first_;
};

// Streams read whole one after another, each made only when its turn comes.
class SeriesStream final : public Stream<PagePtr> {
 public:
  using Maker = std::function<StreamPtr<PagePtr>(std::size_t)>;
  SeriesStream(std::size_t n, Maker make) : n_(n), make_(std::move(make)) {}

  std::optional<PagePtr> next() override {
    for (;;) {
      if (closed_.load()) return std::nullopt;
      if (!current_) {
        if (i_ >= n_) return std::nullopt;
        auto made = make_(i_++);
        std::lock_guard lock(mu_);
        current_ = std::move(made);
      }
      if (auto item = current_->next()) return item;
      std::lock_guard lock(mu_);
      current_.reset();
    }
  }

  void cancel() noexcept override {
    closed_.store(true);
    std::lock_guard lock(mu_);
    if (current_) current_->cancel();
  }

 private:
  const std::size_t n_;
  Maker make_;
  std::size_t i_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  StreamPtr<PagePtr> current_;
};

// A stream that builds its real source on the first `next()`, so that
// nothing (rendering included) happens before the consumer asks.
class LazyStream final : public Stream<PagePtr> {
 public:
  explicit LazyStream(std::function<StreamPtr<PagePtr>()> make) : make_(std::move(make)) {}

  std::optional<PagePtr> next() override {
    if (!source_) {
      if (done_ || closed_.load()) return std::nullopt;
      done_ = true;
      auto made = make_();
      std::lock_guard lock(mu_);
      source_ = std::move(made);
    }
    auto page = source_->next();
    // In the reader's hands the page no longer holds up its own read.
    if (page && *page && (*page)->inflight) (*page)->inflight->delivered();
    return page;
  }

  void cancel() noexcept override {
    closed_.store(true);
    std::lock_guard lock(mu_);
    if (source_) source_->cancel();
  }

 private:
  std::function<StreamPtr<PagePtr>()> make_;
  bool done_ = false;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  StreamPtr<PagePtr> source_;
};

std::vector<std::optional<filter::QueryInstance>> query_instances(const ExtractEndpoint& endpoint,
                                                                  const PagedReadOptions& options) {
  std::vector<std::optional<filter::QueryInstance>> out;
  if (options.query && endpoint.query_language != nullptr) {
    for (auto& instance : endpoint.query_language->build_query_instances(*options.query, options.variables)) {
      out.emplace_back(std::move(instance));
    }
  }
  if (out.empty()) out.emplace_back(std::nullopt);
  return out;
}

std::string allocation_text(const std::vector<int>& threads) {
  std::string out = "[";
  for (std::size_t i = 0; i < threads.size(); ++i) out += (i == 0 ? "" : ", ") + std::to_string(threads[i]);
  return out + "]";
}

StreamPtr<PagePtr> planned_route(const PageReader& reader, PagedReadOptions options, int max_threads) {
  auto read = std::make_shared<PlannedRead>(reader, std::move(options), max_threads);
  read->log.debug("Getting async paginated requests, with total limit: " + optional_text(read->total_limit) + ".");
  auto instances = query_instances(*reader.endpoint, read->options);
  const std::size_t n = instances.size();
  read->set_instances(n);
  auto make = [read, instances](std::size_t i, int threads) -> StreamPtr<PagePtr> {
    return std::make_unique<InstanceStream>(read, instances[i], i, threads);
  };
  if (n == 1) {
    read->log.debug("Running single query instance with max threads " + std::to_string(max_threads) + ".");
    return make(0, max_threads);
  }
  if (max_threads == 1) {
    read->log.debug("Running " + std::to_string(n) + " query instances in series, with 1 thread each.");
    return std::make_unique<SeriesStream>(n, [make](std::size_t i) { return make(i, 1); });
  }
  std::vector<StreamPtr<PagePtr>> streams;
  if (n >= static_cast<std::size_t>(max_threads)) {
    read->log.debug("Running " + std::to_string(n) + " query instances in parallel, with 1 thread each.");
    for (std::size_t i = 0; i < n; ++i) streams.push_back(make(i, 1));
    return merge(std::move(streams), max_threads);
  }
  const int share = max_threads / static_cast<int>(n);
  const int extra = max_threads - static_cast<int>(n) * share;
  std::vector<int> threads;
  for (std::size_t i = 0; i < n; ++i) threads.push_back(share + (static_cast<int>(i) < extra ? 1 : 0));
  read->log.debug("Running " + std::to_string(n) + " query instances in parallel, with thread allocation " +
                  allocation_text(threads) + ".");
  for (std::size_t i = 0; i < n; ++i) streams.push_back(make(i, threads[i]));
  return merge(std::move(streams));
}

// --- the unpaginated route ----------------------------------------------------------------

StreamPtr<PagePtr> unpaginated_route(const PageReader& reader, PagedReadOptions options) {
  auto instances = query_instances(*reader.endpoint, options);
  auto shared = std::make_shared<PagedReadOptions>(std::move(options));
  auto rdr = std::make_shared<PageReader>(reader);
  return std::make_unique<SeriesStream>(instances.size(), [rdr, shared, instances](std::size_t i) -> StreamPtr<PagePtr> {
    const PagedReadOptions& o = *shared;
    PageRequest request;
    request.endpoint_info = o.endpoint_info != nullptr ? *o.endpoint_info : rdr->endpoint->endpoint_info;
    request.variables = o.variables;
    request.force_new_url = o.force_new_url;
    request.options = request_options(o);
    request.options.disable_retries = false;
    request.logger = o.logger;
    request.stop_check = o.stop_check;
    // The filter went into the instances: the empty instance (no language,
    // or a filter the language renders into nothing) asks without one.
    request.options.query = nullptr;
    if (instances[i]) {
      request.options.query_string = query_text_value(*instances[i]);
      const auto safe = non_colliding(instances[i]->context, request.variables);
      request.variables.insert(request.variables.end(), safe.begin(), safe.end());
    }
    std::vector<PagePtr> page{rdr->send(request)};
    if (rdr->budget && page.front()) charge_pages(page, nullptr, rdr->budget->start_read());
    return from_vector(std::move(page));
  });
}

// --- the ordered route -----------------------------------------------------------------------

class OrderedStream final : public Stream<PagePtr> {
 public:
  OrderedStream(const PageReader& reader, PagedReadOptions options, std::optional<Value> query_string = std::nullopt)
      : reader_(reader),
        query_string_(std::move(query_string)),
        options_(std::move(options)),
        scheme_(*reader.endpoint->pagination),
        log_(log_of(options_.logger)),
        keyset_(options_.use_keyset_pagination && options_.keyset_field && !options_.keyset_field->empty()),
        page_numbers_(positions_by_page_number(scheme_)),
        next_address_only_(positions_by_next_address_only(scheme_)),
        whole_pages_(page_numbers_ || next_address_only_),
        per_page_(options_.batch_size.value_or(scheme_.per_page_value)),
        info_(options_.endpoint_info != nullptr ? *options_.endpoint_info : reader.endpoint->endpoint_info),
        total_limit_(options_.limit),
        skip_(next_address_only_ ? std::max<std::int64_t>(options_.offset.value_or(0), 0)
                                 : rows_before(scheme_, per_page_, options_.offset.value_or(0))),
        remaining_(options_.limit),
        original_query_(options_.query),
        inflight_(reader.budget ? reader.budget->start_read() : nullptr) {}

  std::optional<PagePtr> next() override {
    for (;;) {
      if (!ready_.empty()) {
        PagePtr page = std::move(ready_.front());
        ready_.pop_front();
        return page;
      }
      if (ended_ || closed_->load()) return std::nullopt;
      if (!started_) {
        started_ = true;
        const std::int64_t start = options_.offset.value_or(0) - skip_;
        auto first = fetch(start, options_.force_new_url, original_query_);
        if (!first.empty()) first.front()->opens_query = true;
        // Where the next address is the position, one that leads back to
        // the first page is an address requested before.
        if (!first.empty() && !page_numbers_ && !positions_by_offset(scheme_) && !keyset_) {
          requested_.note(first.front()->url);
        }
        take(std::move(first));
        continue;
      }
      advance();
    }
  }

  void cancel() noexcept override { closed_->store(true); }

 private:
  [[nodiscard]] std::int64_t page_limit() const {
    return remaining_ ? std::min(per_page_, *remaining_) : per_page_;
  }

  std::vector<PagePtr> fetch(std::int64_t offset, const std::optional<std::string>& url, const filter::QueryPtr& query) {
    requested_.note(url);
    page_at_ = offset;
    BatchRequest batch;
    batch.service_page_rows = service_page_rows_;
    batch.endpoint_info = info_;
    batch.variables = options_.variables;
    batch.force_new_url = url;
    batch.min_batch_size = 1;
    batch.max_batch_size = per_page_;
    batch.offset = offset;
    batch.options = request_options(options_);
    batch.options.query = query;
    batch.options.query_string = query_string_;
    // A request that cannot ask for its place asks for a whole page (see take).
    batch.options.limit = whole_pages_ ? per_page_ : page_limit();
    batch.logger = options_.logger;
    batch.stop_check = joined_stop(options_.stop_check, closed_);
    batch.read_page_size = per_page_;
    auto pages = recursive_adaptive_batches(reader_, std::move(batch));
    // One page after another on the reader's thread: counted, never held up.
    charge_pages(pages, nullptr, inflight_);
    ++batches_;
    return pages;
  }

  void take(std::vector<PagePtr> pages) {
    if (pages.empty()) {
      ended_ = true;
      return;
    }
    last_batch_ = pages;
    last_batch_rows_ = static_cast<std::int64_t>(success_rows(pages));
    if (page_numbers_ && batches_ == 1 && pages.size() == 1 && shows_own_page_rows(*pages.front(), per_page_)) {
      service_page_rows_ = last_batch_rows_;
    }
    for (const auto& page : pages) {
      if (!page->is_success) {
        // A failed page is never passed over: the read would look complete.
        const std::string message = reader_.mask("Error making paginated requests: " + failure_summary(*page) + ".");
        log_.error(message);
        throw Error(message);
      }
    }
    const auto& last = *pages.back();
    if (last.total_pages && *last.total_pages != 0 && options_.progress_fn) {
      options_.progress_fn(static_cast<int>(100 * batches_ / *last.total_pages));
    }
    std::int64_t kept = 0;  // rows of this batch handed on so far
    for (auto& page : pages) {
      // A keyset page must reach beyond the key it was asked beyond.
      if (keyset_ && last_keyset_) {
        if (const auto key = last_key(*page, *options_.keyset_field); key && !advances(*last_keyset_, *key)) {
          end_early(log_, options_.early_end,
                    reader_.mask("The keyset value " + py_repr(*key) + " of field '" + *options_.keyset_field +
                                 "' does not advance past " + py_repr(*last_keyset_) + " - paging ends"));
          ended_ = true;
          return;
        }
      }
      if (previous_rows_.repeated_by(*page)) {
        end_early(log_, options_.early_end,
                  "The page at offset " + std::to_string(page->pagination_offset_value) +
                      " repeats the previous page - the service ignores or clamps the position; paging ends");
        ended_ = true;
        return;
      }
      // Keyset pages end by their rows, not by what the page says.
      if (page->more_after_empty && !keyset_) {
        end_early(log_, options_.early_end, reader_.mask(empty_page_warning(*page)));
        ended_ = true;
        return;
      }
      if (skip_ > 0) skip_ -= drop_leading_rows(*page, skip_);
      // A request that cannot ask for its place asks for a whole page, and
      // a service may send more rows than it was asked for: the page keeps
      // every row the read still needs, and only the limit trims it. A cut
      // to the page size would lose the rest of the page, since the next
      // address leads past it.
      if (whole_pages_ && remaining_ && !options_.left_out && page->data_list.is_list()) {
        const std::int64_t needed = std::max<std::int64_t>(*remaining_ - kept, 0);
        if (record_count(*page) >= needed) keep_leading_rows(*page, needed);
      }
      kept += record_count(*page);
      ready_.push_back(page);
    }
  }

  [[nodiscard]] bool has_more_pages() const {
    // Rows dropped before the asked offset were still sent by the service.
    if (keyset_) return keys_follow(last_batch_rows_, per_page_);
    return gives_next_address(*last_batch_.back());
  }

  void advance() {
    if (!has_more_pages()) {
      ended_ = true;
      return;
    }
    if (options_.stop_check) options_.stop_check();
    if (remaining_) {
      *remaining_ -= static_cast<std::int64_t>(success_rows(last_batch_));
      // Rows the reader left out take no part of the limit.
      if (options_.left_out) {
        const std::int64_t left_out = options_.left_out->load();
        *remaining_ += left_out - left_out_counted_;
        left_out_counted_ = left_out;
      }
      if (page_limit() <= 0) {
        ended_ = true;
        return;
      }
    }
    const auto& last = *last_batch_.back();
    std::optional<std::int64_t> offset;
    filter::QueryPtr query = query_;
    if (keyset_) {
      if (const auto found = last_key(last, *options_.keyset_field)) {
        last_keyset_ = *found;
        query = query_past_key(*options_.keyset_field, *last_keyset_, original_query_,
                               table_name_of(options_.variables), reader_.connection_id);
        query_ = query;
        offset = 0;
      }
    }
    // A page number advances one page whatever the page held.
    if (!offset && page_numbers_) offset = next_page_position(page_at_, per_page_);
    if (!offset) offset = offset_after(last);
    std::optional<std::string> url;
    if (!keyset_) {
      url = last.next_url;
      if (url && requested_.asked(*url)) {
        end_early(log_, options_.early_end,
                  reader_.mask("The next page address '" + *url + "' was requested before - paging ends"));
        ended_ = true;
        return;
      }
    }
    take(fetch(*offset, url, query));
  }

  PageReader reader_;
  const std::optional<Value> query_string_;
  PagedReadOptions options_;
  const Pagination& scheme_;
  Logging& log_;
  const bool keyset_;
  const bool page_numbers_;
  const bool next_address_only_;
  const bool whole_pages_;
  const std::int64_t per_page_;
  const EndpointInfo info_;
  const std::optional<std::int64_t> total_limit_;
  std::int64_t skip_;  // rows of the first pages still to drop before the asked offset
  std::optional<std::int64_t> remaining_;
  std::int64_t left_out_counted_ = 0;  // of options_.left_out, added to remaining_
  const filter::QueryPtr original_query_;
  filter::QueryPtr query_ = original_query_;
  std::optional<Value> last_keyset_;
  AskedAddresses requested_;
  std::vector<PagePtr> last_batch_;
  std::int64_t last_batch_rows_ = 0;  // as the service sent them
  std::int64_t page_at_ = 0;          // the position the last batch was asked for
  // The rows of a full page of a page-numbered service that sends pages of
  // its own size (see BatchRequest::service_page_rows).
  std::optional<std::int64_t> service_page_rows_;
  std::deque<PagePtr> ready_;
  SeenRows previous_rows_;
  std::int64_t batches_ = 0;
  bool started_ = false;
  bool ended_ = false;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<InflightRead> inflight_;
};

StreamPtr<PagePtr> ordered_route(const PageReader& reader, PagedReadOptions options) {
  auto* list = dynamic_cast<const filter::ListQuery*>(options.query.get());
  if (list == nullptr) return std::make_unique<OrderedStream>(reader, std::move(options));
  const filter::QueryLanguage* language = reader.endpoint->query_language;
  if (language == nullptr) throw Error("List-type queries need a query language; the endpoint has none.");
  if (!language->list_query_format || !language->list_query_format->format_type) {
    throw Error("Query language '" + language->name + "' does not support list-type queries.");
  }
  const auto values = list->get_values(options.variables);
  std::vector<Value> items;
  if (values) {
    for (const auto& v : *values) items.push_back(v);
  }
  if (items.empty()) return from_vector<PagePtr>({});
  // The values are written through their field's type where the language
  // has a data format set: the query's own table gives the field (a key
  // lookup's query holds the table it was made for).
  const auto table = list->table();
  const Value listed = Value::list(std::move(items));
  const auto texts = language->list_query_format->format(table.get(), listed, *language, list->field);
  const auto url_texts =
      language->list_query_format->format(table.get(), listed, *language, list->field, filter::ValueText::url);
  auto shared = std::make_shared<PagedReadOptions>(std::move(options));
  auto rdr = std::make_shared<PageReader>(reader);
  const std::size_t n = texts.size();
  return std::make_unique<SeriesStream>(n, [rdr, shared, texts, url_texts, n](std::size_t i) -> StreamPtr<PagePtr> {
    PagedReadOptions inner = *shared;
    inner.query = nullptr;
    inner.batch_size = std::nullopt;
    inner.use_keyset_pagination = false;
    inner.keyset_field = std::nullopt;
    // The inner stream sends the text as it is.
    auto outer = shared->progress_fn;
    inner.progress_fn = [outer, i, n](int x) {
      if (outer) outer(static_cast<int>((x + 100 * static_cast<long>(i)) / static_cast<long>(n)));
    };
    return std::make_unique<OrderedStream>(*rdr, std::move(inner), query_text_value(texts[i], url_texts.at(i)));
  });
}

}  // namespace

// --- public entry points -----------------------------------------------------------------------

void EarlyEnd::note(const std::string& warning) {
  std::lock_guard lock(mu_);
  if (!first_) first_ = warning;
}

std::optional<std::string> EarlyEnd::first() const {
  std::lock_guard lock(mu_);
  return first_;
}

std::string errors_text(const std::vector<std::string>& errors) {
  std::vector<Value> items(errors.begin(), errors.end());
  return py_repr(Value::list(std::move(items)));
}

std::vector<PagePtr> recursive_adaptive_batches(const PageReader& reader, BatchRequest batch) {
  if (batch.min_batch_size <= 0) {
    throw ValueError("min_batch_size must be positive, got " + std::to_string(batch.min_batch_size));
  }
  if (batch.max_batch_size <= 0) {
    throw ValueError("max_batch_size must be positive, got " + std::to_string(batch.max_batch_size));
  }
  Halving halving(reader, batch);
  return halving.fetch(batch.offset, batch.max_batch_size, batch.options.limit);
}

StreamPtr<PagePtr> paginated_requests(const PageReader& reader, PagedReadOptions options) {
  if (reader.endpoint == nullptr || !reader.send) throw ValueError("A paged read needs an endpoint and a sender.");
  if (!options.max_threads || *options.max_threads == 0) options.max_threads = reader.connection_max_threads;
  const int max_threads = std::max(1, *options.max_threads);
  auto rdr = reader;
  return std::make_unique<LazyStream>([rdr, options = std::move(options), max_threads]() mutable -> StreamPtr<PagePtr> {
    const Pagination* scheme = rdr.endpoint->pagination;
    if (scheme == nullptr) return unpaginated_route(rdr, std::move(options));
    rdr.send = bounded_sender(std::move(rdr.send), rdr.endpoint->identifier, *scheme, configured_max_rest_pages());
    const bool keyset = options.use_keyset_pagination && options.keyset_field && !options.keyset_field->empty();
    if (scheme->needs_response_for_next_url() || keyset) return ordered_route(rdr, std::move(options));
    return planned_route(rdr, std::move(options), max_threads);
  });
}

std::int64_t source_count(const PageReader& reader, PagedReadOptions options) {
  const Pagination* scheme = reader.endpoint != nullptr ? reader.endpoint->pagination : nullptr;
  if (scheme == nullptr || !scheme->supports_source_count()) {
    throw Error("Source counts are not supported for this endpoint.");
  }
  // Each query instance counts by its first page alone: one batch at the
  // read's start, one request at a time, whatever the route would read
  // after it. The page asks for one record: a count reads the total, never
  // the rows.
  const std::int64_t per_page = 1;
  const EndpointInfo info = options.endpoint_info != nullptr ? *options.endpoint_info : reader.endpoint->endpoint_info;
  std::int64_t total = 0;
  for (const auto& instance : query_instances(*reader.endpoint, options)) {
    if (options.stop_check) options.stop_check();
    BatchRequest batch;
    batch.endpoint_info = info;
    batch.variables = options.variables;
    if (instance) {
      const auto safe = non_colliding(instance->context, batch.variables);
      batch.variables.insert(batch.variables.end(), safe.begin(), safe.end());
      batch.options.query_string = query_text_value(*instance);
    }
    batch.force_new_url = options.force_new_url;
    batch.max_batch_size = per_page;
    batch.offset = 0;
    batch.options.limit = per_page;
    batch.options.disable_retries = options.disable_retries;
    batch.logger = options.logger;
    batch.stop_check = options.stop_check;
    batch.read_page_size = per_page;
    const auto pages = recursive_adaptive_batches(reader, std::move(batch));
    if (pages.empty()) continue;
    const auto& first = *pages.front();
    if (!first.is_success) {
      throw Error("Error making paginated requests to get source count: " + failure_summary(first) + ".");
    }
    total += scheme->total_entries(ExtractResponsePageView(first)).value_or(0);
  }
  return total;
}

std::optional<std::int64_t> count_value_as_integer(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Bool: return value.as_bool() ? 1 : 0;
    case ValueKind::Int: return value.as_int();
    case ValueKind::Float: {
      const double d = value.as_float();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case ValueKind::Decimal:
      try {
        return value.as_decimal().to_int64();
      } catch (const std::exception&) {
        return std::nullopt;
      }
    case ValueKind::String: {
      const std::string& text = value.as_string();
      const auto first = text.find_first_not_of(" \t\n\r\f\v");
      if (first == std::string::npos) return std::nullopt;
      const auto last = text.find_last_not_of(" \t\n\r\f\v");
      std::string_view digits(text.data() + first, last - first + 1);
      bool negative = false;
      if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
      }
      if (digits.empty() || digits.size() > 18) return std::nullopt;
      std::int64_t n = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
      }
      return negative ? -n : n;
    }
    default: return std::nullopt;
  }
}

std::int64_t get_count(const SourceCountEndpoint& endpoint, const CountSender& send, const CountOptions& options) {
  if (!endpoint.supports_source_count()) {
    throw Error(
        "Source counts are not supported for this endpoint - no count_path or pagination with total_entries "
        "configured.");
  }
  Logging& log = log_of(options.logger);
  std::vector<std::optional<filter::QueryInstance>> instances;
  if (endpoint.query_language != nullptr && options.query) {
    for (auto& i : endpoint.query_language->build_query_instances(*options.query, options.variables)) {
      instances.emplace_back(std::move(i));
    }
  }
  if (instances.empty()) instances.emplace_back(std::nullopt);
  std::int64_t total = 0;
  for (const auto& instance : instances) {
    ExtractRequestOptions request_options;
    Variables variables = options.variables;
    if (instance) {
      request_options.query_string = query_text_value(*instance);
      const auto safe = non_colliding(instance->context, variables);
      variables.insert(variables.end(), safe.begin(), safe.end());
    } else {
      request_options.query = options.query;
    }
    PageRequest request;
    request.endpoint_info = options.endpoint_info != nullptr ? *options.endpoint_info : endpoint.endpoint_info;
    request.variables = std::move(variables);
    request.options = std::move(request_options);
    request.force_new_url = options.force_new_url;
    request.logger = options.logger;
    request.stop_check = options.stop_check;
    const auto response = send(request);
    if (!response || !response->is_success) {
      throw Error("Error making request to get source count: " +
                  (response ? failure_summary(*response) : errors_text({})) + ".");
    }
    std::optional<std::int64_t> count;
    if (!endpoint.count_path.is_empty()) {
      const Value found = response->get_value_by_path(endpoint.count_path);
      if (!found.is_none()) {
        count = count_value_as_integer(found);
        if (!count) log.warning("Could not convert count value '" + py_str(found) + "' to integer, falling back to pagination.");
      }
    }
    if (!count && endpoint.pagination != nullptr && endpoint.pagination->supports_source_count()) {
      // The scheme reads a page view; a count reply is read the same way.
      struct CountView final : PageView {
        explicit CountView(const EndpointResponse& r) : r_(r) {}
        std::optional<std::string> header(std::string_view name) const override { return r_.headers.get(name); }
        Value value_by_path(std::string_view path) const override { return r_.get_value_by_path(path); }
        std::optional<std::string> link_by_rel(std::string_view rel) const override {
          return r_.get_link_header_by_rel(rel);
        }
        std::string url() const override { return r_.url; }
        const EndpointResponse& r_;
      };
      count = endpoint.pagination->total_entries(CountView(*response)).value_or(0);
    }
    if (!count) throw Error("Could not determine source count from response.");
    total += *count;
  }
  return total;
}

// --- over a live connection -----------------------------------------------------------------

namespace {

// The transfer polls the stop check while it waits; ours stops by throwing.
RetryStopCheck transfer_stop(const PagingStopCheck& stop) {
  if (!stop) return {};
  return [stop] {
    stop();
    return false;
  };
}

RequestOptions sending_options(const PreparedExtractRequest& prepared, const PageRequest& request) {
  RequestOptions o;
  o.endpoint_info = &prepared.endpoint_info;
  o.variables = prepared.variables;
  o.force_new_url = request.force_new_url;
  o.logger = request.logger;
  o.stop_check = transfer_stop(request.stop_check);
  o.raise_on_timeout = true;
  return o;
}

}  // namespace

PageReader page_reader(const ExtractEndpoint& endpoint, APIConnection& connection, std::shared_ptr<Record> record) {
  PageReader reader;
  reader.endpoint = &endpoint;
  reader.connection_max_threads = static_cast<int>(std::max<std::int64_t>(1, connection.max_threads));
  reader.connection_id = connection.id;
  reader.budget = connection.inflight_budget();
  reader.mask = [&connection](std::string text) { return connection.mask_credentials(std::move(text)); };
  reader.retry_strategy =
      endpoint.retry_strategy != nullptr ? endpoint.retry_strategy : connection.default_retry_strategy.get();
  reader.send = [&endpoint, &connection, record = std::move(record)](const PageRequest& request) -> PagePtr {
    // The endpoint kind's own request prepares the page (size, filter text,
    // parameter defaults), as it does for every other caller.
    RequestOptions o;
    o.endpoint_info = &request.endpoint_info;
    o.variables = request.variables;
    o.force_new_url = request.force_new_url;
    o.logger = request.logger;
    o.stop_check = transfer_stop(request.stop_check);
    o.limit = request.options.limit;
    o.offset = request.options.offset;
    o.query = request.options.query;
    o.query_string = request.options.query_string;
    o.disable_retries = request.options.disable_retries;
    o.record = record;
    auto response = std::dynamic_pointer_cast<ExtractEndpointResponse>(endpoint.request(connection, o));
    if (!response) throw TypeError("The endpoint's request did not answer with a page.");
    return response;
  };
  return reader;
}

std::shared_ptr<EndpointResponse> source_count_request(const SourceCountEndpoint& endpoint, APIConnection& connection,
                                                       const PageRequest& request) {
  const ValueMap filled = request.options.query ? connection.request_state().variable_dictionary : ValueMap();
  const auto prepared = prepare_extract_request(endpoint, &request.endpoint_info, request.variables, request.options,
                                                request.logger, RequestFlavour::source_count, &filled);
  auto http = endpoint.send_http_request(connection, sending_options(prepared, request));
  std::vector<std::shared_ptr<projects::Variable>> kept;
  if (prepared.query_variable) kept.push_back(prepared.query_variable);
  auto response = std::make_shared<EndpointResponse>(endpoint, &connection, std::move(http), &kept);
  if (!response->is_success) (void)Endpoint::log_response_errors(*response, request.logger);
  return response;
}

std::int64_t get_count(const SourceCountEndpoint& endpoint, APIConnection& connection, const CountOptions& options) {
  return get_count(
      endpoint, [&](const PageRequest& request) { return source_count_request(endpoint, connection, request); },
      options);
}

}  // namespace vx::adaptors::api
