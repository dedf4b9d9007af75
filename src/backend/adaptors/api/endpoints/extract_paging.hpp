#pragma once
// Reading a REST table through its Extract endpoint as one pull stream of
// page responses, and counting its records from the service's totals.
//
//   PageReader reader{.endpoint = &extract, .connection_max_threads = 4, .send = sender};
//   auto pages = paginated_requests(reader, {.variables = table_variables, .limit = 250});
//   while (auto page = pages->next()) { ... (*page)->make_records(table) ... }
//
// Nothing is sent before the first `next()`. The read takes one of three
// routes:
//  - without a pagination scheme, one request per query instance; every
//    response is handed on, successful or not;
//  - when each page depends on the previous reply (a next address, or
//    keyset paging), pages one after another;
//  - otherwise by plan: per query instance the first batch alone, then a
//    pool of `max_threads` workers fetching planned batches (offset and
//    size) whose pages come out in offset order; several query instances
//    share the thread budget, in series or merged.
// Every batch goes through batch halving: a batch whose request times out
// (the client's time-out or a server time-out reply), once the attempts
// the endpoint's retry strategy gives time-outs are spent, is fetched as
// two halves, and the size that answered is remembered per table. A request
// that reaches the deadline of a whole exchange (VX_MAX_REST_REQUEST_SECONDS)
// is not halved, nor one that waited its time-out for a free connection of
// the client: the read ends with that time-out.
//
// Paging ends only on an explicit condition: a last page, the total limit,
// an unsuccessful page (which raises), or a page check that finds the
// service repeating itself (a page equal to the one before, a next address
// already requested, a keyset value that does not advance) or a page
// without rows that still names more, which ends the query instance with
// a warning, told to the reader (PagedReadOptions::early_end), and hands
// on nothing of that page. A
// paged read whose answers state no end (no total, no page count, no
// last-page flag) sends at most VX_MAX_REST_PAGES requests (100,000), and
// one whose first answer gives a total or a page count at most that many
// past the pages it stated: the request past the bound is not sent and the
// read fails, naming the endpoint, the bound and what the answers lacked,
// so a service that answers every page full and new cannot be read for
// ever. A read whose answers flag the last page ends by that flag.
//
// The pages a read holds count against its connection's memory for pages
// in flight (inflight_budget.hpp): on the planned route a pool draws no
// further batch while the read has pages on the way and the connection has
// no room for one more; a page counts until the reader lets it go. With a
// limit, no batch is planned while the batches on the way already cover
// what is left of it. A batch that comes back short by offsets (a service
// capping its pages, or a record list path taking part of each page) is
// completed before anything after it is handed on: on the reader's thread
// (the first batch, every batch at one thread) a page at a time, each
// handed on before the next is asked for; in a pool within the batch while
// the connection has room for another page, then in the same way.
//
// A stop, or a consumer that destroys the stream, force-stops the pools:
// requests in flight are abandoned (their stop check reports the stop to
// the transfer), nothing more is sent, and every thread is joined before
// the stream is gone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/adaptors/api/endpoints/extract_request.hpp"
#include "backend/concurrency/stream.hpp"
#include "backend/core/value.hpp"
#include "backend/filter/query.hpp"
#include "backend/projects/variables.hpp"

namespace vx {
class Logging;
class Record;
}

namespace vx::adaptors::api {

struct EndpointResponse;
class APIConnection;
class ExtractEndpointResponse;
class InflightBudget;
struct ExtractEndpoint;
struct SourceCountEndpoint;

class RetryStrategy;

using PagePtr = std::shared_ptr<ExtractEndpointResponse>;
using PagingStopCheck = std::function<void()>;
using ProgressFn = std::function<void(int)>;

// One request of a page or batch, as the paging hands it to the sender. The
// request parts are this request's own copy, its position already written.
struct PageRequest {
  EndpointInfo endpoint_info{};
  std::vector<projects::VariablePtr> variables{};
  std::optional<std::string> force_new_url{};
  ExtractRequestOptions options{};
  Logging* logger = nullptr;
  // Throws to stop; the sender hands it to the transfer, which calls it
  // while it waits, so a stop abandons a request in flight.
  PagingStopCheck stop_check{};
};

// Sends one page request and reads its reply as a page: the endpoint kind's
// own request over the live connection. It raises time-outs at once.
using PageSender = std::function<PagePtr(const PageRequest&)>;

// Who reads: the endpoint, the connection's thread budget and id, the
// sender, and the connection's memory for pages in flight.
struct PageReader {
  const ExtractEndpoint* endpoint = nullptr;
  int connection_max_threads = 1;
  std::optional<std::string> connection_id{};  // goes into keyset conditions
  PageSender send{};
  // None: the pages in flight are bounded only by the thread budget.
  std::shared_ptr<InflightBudget> budget{};
  // The connection's credentials masked in a text, for messages that
  // quote an address or an answer.
  std::function<std::string(std::string)> mask = [](std::string text) { return text; };
  // The endpoint's retry strategy: a page request that timed out is sent
  // again as it says (`retry_timeouts`, `total`, the back-off) before the
  // batch is halved. None: a time-out halves at once.
  const RetryStrategy* retry_strategy = nullptr;
};

// Why a paged read ended a query before its service ran out of records:
// the first such warning, as the log has it (a page that repeats the one
// before, a next address requested before, a keyset value that does not
// advance, a page without rows that still names more). Its query
// instances, on their threads, share it.
class EarlyEnd {
 public:
  void note(const std::string& warning);
  [[nodiscard]] std::optional<std::string> first() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> first_;
};

struct PagedReadOptions {
  const EndpointInfo* endpoint_info = nullptr;  // none: the endpoint's own
  std::vector<projects::VariablePtr> variables{};
  std::optional<std::string> force_new_url{};
  std::optional<std::int64_t> batch_size{};  // none: the scheme's per_page_value
  std::optional<int> max_threads{};          // none or 0: the connection's
  Logging* logger = nullptr;               // none: the application log
  PagingStopCheck stop_check{};
  ProgressFn progress_fn{};  // whole percentages 0-100
  bool disable_retries = false;
  filter::QueryPtr query{};
  std::optional<std::int64_t> limit{};   // the most records of the whole read
  std::optional<std::int64_t> offset{};  // records skipped first
  bool use_keyset_pagination = false;
  std::optional<std::string> keyset_field{};
  bool single_page_per_query = false;  // each query instance ends after its first batch
  // Where the reader of the pages counts the rows it left out because an
  // earlier page had given their id (a record added before them moved the
  // pages on). Those rows take no part of `limit`: the pages are handed on
  // whole, the reader stops at its limit itself, and a read whose pages
  // reached the limit only with such rows asks for the pages after them.
  // None: every row counts towards the limit, and pages are cut to it.
  std::shared_ptr<std::atomic<std::int64_t>> left_out{};
  // Told why the read ended a query early (see EarlyEnd); none: only the
  // log says it.
  std::shared_ptr<EarlyEnd> early_end{};
};

[[nodiscard]] StreamPtr<PagePtr> paginated_requests(const PageReader& reader, PagedReadOptions options);

// One batch of rows [offset, offset + max_batch_size) through batch halving.
struct BatchRequest {
  EndpointInfo endpoint_info{};  // the position of each request is written into it
  std::vector<projects::VariablePtr> variables{};
  std::optional<std::string> force_new_url{};
  std::int64_t min_batch_size = 1;
  std::int64_t max_batch_size = 100;
  std::int64_t offset = 0;
  // `limit` is the caller's cap on one request; the rest goes with every
  // request unchanged.
  ExtractRequestOptions options{};
  Logging* logger = nullptr;
  PagingStopCheck stop_check{};
  // The page size the scheme divides by for a page index; none: its
  // per_page_value.
  std::optional<std::int64_t> read_page_size{};
  // The rows a full page of a page-numbered service holds, when its first
  // page showed them to differ from the size asked: a page's first record
  // is then its number times these rows, and its total is reached there.
  std::optional<std::int64_t> service_page_rows{};
};

// The pages that cover the batch, in offset order. Throws "Batch size too
// small" when a batch below the minimum is asked for or a one-row batch
// times out, and passes every other failure through.
[[nodiscard]] std::vector<PagePtr> recursive_adaptive_batches(const PageReader& reader, BatchRequest batch);

// The number of records the read of `options` would find, from the
// scheme's total of the first page of each query instance (a missing total
// counts 0). Each of those pages asks for one record, whatever
// `batch_size` says. "Source counts are not supported for this endpoint."
// without a scheme that reads totals.
[[nodiscard]] std::int64_t source_count(const PageReader& reader, PagedReadOptions options);

// --- over a live connection -----------------------------------------------------------

// The reader of `endpoint` over `connection` (which must be entered while
// the read runs): each page request sent through the endpoint kind's own
// request, which prepares it as every Extract request is prepared and
// raises time-outs at once, so metadata kinds read their own page
// responses. Every
// page request carries `record` when one is given (the attachment metadata
// kind names the record it reads for by it).
[[nodiscard]] PageReader page_reader(const ExtractEndpoint& endpoint, APIConnection& connection,
                                     std::shared_ptr<Record> record = nullptr);

// --- counting through a Source Count endpoint --------------------------------------

// Sends one prepared count request and reads the reply.
using CountSender = std::function<std::shared_ptr<EndpointResponse>(const PageRequest&)>;

struct CountOptions {
  const EndpointInfo* endpoint_info = nullptr;
  std::vector<projects::VariablePtr> variables{};
  std::optional<std::string> force_new_url{};
  filter::QueryPtr query{};
  Logging* logger = nullptr;
  PagingStopCheck stop_check{};
};

// The sum of the counts of one request per query instance.
[[nodiscard]] std::int64_t get_count(const SourceCountEndpoint& endpoint, const CountSender& send,
                                     const CountOptions& options);
[[nodiscard]] std::int64_t get_count(const SourceCountEndpoint& endpoint, APIConnection& connection,
                                     const CountOptions& options);
// One count request: prepared with pages of one record and `count_query`,
// sent with time-outs raised (the strategy's retries otherwise apply), the
// reply as a plain response, its errors logged when it failed.
[[nodiscard]] std::shared_ptr<EndpointResponse> source_count_request(const SourceCountEndpoint& endpoint,
                                                                     APIConnection& connection,
                                                                     const PageRequest& request);

// A value found at a count path as a whole number: integers as they are,
// booleans as 1 and 0, numbers cut toward zero, texts holding a signed
// whole decimal number (blanks around allowed); none for anything else.
[[nodiscard]] std::optional<std::int64_t> count_value_as_integer(const Value& value);

// The error list of a reply as messages quote it: ['a', 'b'].
[[nodiscard]] std::string errors_text(const std::vector<std::string>& errors);

}  // namespace vx::adaptors::api
