#pragma once
// The replies of reading endpoints: one page of an Extract endpoint (its
// rows and the paging values its pagination scheme derives from the reply)
// and the one record of an Extract Single endpoint, and how their rows
// become records of a table.
//
//   ExtractEndpointResponse page(endpoint, &connection, reply, offset, &variables);
//   if (!page.is_success) ... page.errors ...
//   auto records = page.make_records(table);
//   if (!page.is_last_page) ... request page.next_url ...
//
// A failure while reading a successful reply's rows or paging values does
// not escape the constructor: the page becomes unsuccessful and `errors`
// ends with the failure's trace (its last line the kind and message).
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "backend/adaptors/api/endpoint_response/endpoint_response.hpp"
#include "backend/core/value.hpp"
#include "backend/adaptors/api/pagination.hpp"

namespace vx {
class Record;
class Table;
}  // namespace vx

namespace vx::adaptors::api {

struct ExtractEndpoint;
struct ExtractSingleEndpoint;
class InflightCharge;

// A digest of rows by their text, blanks between tokens left out: two
// pages whose rows read the same give the same digest.
struct RowsDigest {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::size_t rows = 0;
  bool operator==(const RowsDigest&) const = default;
};

// The rows of a page as its readers see them: a value (a list of rows,
// whatever the record list path found, or none). Rows that lie as an array
// in the body (the body itself, or an array reached from its top-level
// object by plain keys) are built into values only when something reads
// them so; their records are
// read from the body itself. A window of them (rows dropped in front, the
// rest cut short) is kept as positions, so a page of millions of rows
// trimmed to a few makes only those few. Copies share what was built.
// Reads as a const Value.
class PageRows {
 public:
  PageRows() = default;
  PageRows(Value rows);
  PageRows& operator=(Value rows);

  // The value, built on the first call (safe from any thread).
  [[nodiscard]] const Value& value() const;
  operator const Value&() const { return value(); }
  [[nodiscard]] bool is_none() const noexcept { return !in_body_ && rows_.is_none(); }
  [[nodiscard]] bool is_list() const noexcept { return in_body_ || rows_.is_list(); }
  [[nodiscard]] bool is_map() const noexcept { return !in_body_ && rows_.is_map(); }
  [[nodiscard]] ValueList& as_list() const { return value().as_list(); }
  [[nodiscard]] ValueMap& as_map() const { return value().as_map(); }
  [[nodiscard]] bool truthy() const;
  // The items of a list, the keys of a map, else 0; nothing is built.
  [[nodiscard]] std::size_t size() const;
  // The rows of a list after its first `drop`, at most `keep` of them.
  // Rows still in the body stay there; other rows are sliced.
  [[nodiscard]] PageRows window(std::size_t drop, std::size_t keep) const;
  // The leading rows that hold the first `objects` objects (the rows that
  // become records), every row when there are fewer; one object where the
  // rows would be is one row. Rows in the body are only looked at.
  [[nodiscard]] std::size_t rows_holding(std::size_t objects) const;
  // The rows that are objects; nothing is built.
  [[nodiscard]] std::size_t objects() const { return objects_in(std::numeric_limits<std::size_t>::max()).first; }
  // The last row, or none; a row still in the body is read alone.
  [[nodiscard]] Value last_row() const;
  // The rows of a list, each row still in the body read from its text on
  // its own: no tree of the body is built and nothing is kept, so a window
  // of a few rows of a large page costs those rows only. Their numbers'
  // texts are not noted: for what reads the rows' values (identifiers),
  // not for records, which are made from the body itself.
  [[nodiscard]] std::vector<Value> read_rows() const;
  // The rows of a list in order, handed to `take` one at a time until it
  // gives false: rows still in the body are each read from its text on
  // its own as read_rows() reads them, and nothing is kept, so a reader
  // that keeps only some rows of a page of millions costs only those.
  // `look`, when given, sees the text of each row still in the body before
  // it is read, and false from it stops there: a row of a hundred
  // megabytes is not built only to be found too large to keep.
  void for_each_row(const std::function<bool(Value)>& take,
                    const std::function<bool(std::string_view)>& look = {}) const;
  // For rows still read from the body: the digest of their text; none
  // for rows that are values only.
  [[nodiscard]] std::optional<RowsDigest> text_digest() const;

 private:
  friend class ExtractEndpointResponse;
  friend class PageRecords;
  struct InBody;
  // Rows found as the array at `begin` of the body's text: the body itself
  // (`keys` empty) or the member that `keys` lead to from its top-level
  // object, one object inside another.
  PageRows(JsonBody body, std::vector<std::string> keys, std::size_t begin, std::size_t count);
  // The rows still only in the body: its text and where their array starts.
  [[nodiscard]] const InBody* unbuilt() const noexcept;
  // The objects among the leading rows up to the `wanted`-th object, and
  // the rows that hold them.
  [[nodiscard]] std::pair<std::size_t, std::size_t> objects_in(std::size_t wanted) const;

  std::shared_ptr<InBody> in_body_;
  Value rows_;
};

class ExtractEndpointResponse : public EndpointResponse {
 public:
  ExtractEndpointResponse(const ExtractEndpoint& endpoint, Connection* connection,
                          std::shared_ptr<const HTTPResponse> http_response,
                          std::optional<std::int64_t> pagination_offset_value = std::nullopt,
                          const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);

  const ExtractEndpoint* extract_endpoint = nullptr;
  PageRows data_list;  // the page's rows; none on an unsuccessful reply
  std::int64_t pagination_offset_value = 0;
  bool is_last_page = true;
  std::optional<std::int64_t> total_pages;
  std::optional<std::string> next_url;  // none exactly on the last page
  // A page without rows is the last whatever it says; where it still says
  // more follow, how: "names the next page '<URL>'", "says more pages
  // follow", "says it is not the last page". None on every other page.
  std::optional<std::string> more_after_empty;
  // What the page holds of its connection's memory for pages in flight,
  // given back when the last page of its batch is gone; none outside a
  // paged read.
  std::shared_ptr<InflightCharge> inflight;
  // The first page of its query's read: what it says of the records or
  // pages to come is what the service announced for that query.
  bool opens_query = false;
  // Why a reply that came could not be read for its rows (a record list
  // path the dialect refuses, JSON nested past what is read); empty
  // otherwise.
  std::string read_failure;

  // One record of `table` per row, in row order, with its attachment
  // details bound. Failures reach the caller; no partial list is returned.
  [[nodiscard]] std::vector<std::shared_ptr<Record>> make_records(const std::shared_ptr<Table>& table) const;
  // What the record list path finds in the body's text, for a page that
  // gave no rows, read by a walk over the text (no tree of the body is
  // built). `answered` false: only the tree can tell.
  struct PathMiss {
    bool answered = false;
    bool found = false;  // it finds a value where it looks (then the page simply has no records)
    // For a path whose last step takes items or members ("[*]", ".*", a
    // slice, an index, a filter): what the value before that step is, the
    // first of them ('\0': none there; 'n': null; '[' a list; '{' an
    // object; else a single value), and for a list its items and objects.
    char parent_kind = '\0';
    bool parent_empty = false;  // an empty list or object, or a falsy value
    std::size_t items = 0;
    std::size_t objects = 0;
    Value single;  // the single value there
  };
  [[nodiscard]] PathMiss what_the_path_finds_in_text() const;
  // Binds the attachment entries found under `raw_data` (else the record's
  // data) to the record; leaves it untouched when the endpoint configures
  // no attachment path.
  void find_attachment_details(Record& record, const Value* raw_data = nullptr) const;

 protected:
  // Records a failure of reading a successful reply.
  void fail_with(const std::exception& e);

 private:
  // Points data_list at the rows' array in the body when the record list
  // path plainly names a member of the top-level object; false to look
  // the path up in the tree.
  bool find_rows_in_body(const ExtractEndpoint& endpoint);
  // The same for a JSONPath whose steps a walk over the body's text can
  // follow (bracketed names, slices, every member, a descent, a filter of
  // the items): only where the rows lie is kept, and a filter builds one
  // item at a time.
  bool walk_rows_in_body(const std::string& path);
  // Throws when the record list path is a JSONPath the dialect refuses,
  // before any tree of the body is built.
  void refuse_invalid_path(const ExtractEndpoint& endpoint);
};

// The records of a page made a run of rows at a time, in row order: rows
// read from the body become records only as they are taken, so a page
// costs its body and the records in hand. Rows that are values (or bind
// attachments, or go through dictionary paths) come whole on the first
// take, as make_records makes them.
class PageRecords {
 public:
  PageRecords(std::shared_ptr<const ExtractEndpointResponse> page, std::shared_ptr<Table> table);
  ~PageRecords();
  PageRecords(const PageRecords&) = delete;
  PageRecords& operator=(const PageRecords&) = delete;

  // Up to `n` more records (n > 0); empty once every row has its record
  // (a run of rows that are not objects may give none before then). A row
  // that cannot be read raises; the records taken before stay taken. One
  // object in place of the rows is one row.
  [[nodiscard]] std::vector<std::shared_ptr<Record>> take(std::size_t n);
  [[nodiscard]] bool done() const noexcept { return done_; }
  [[nodiscard]] const ExtractEndpointResponse& page() const noexcept { return *page_; }
  // Rows that are not objects are no records: passed over and counted.
  // The first one's place among the page's rows (from 0) and its text.
  [[nodiscard]] std::size_t skipped() const noexcept { return skipped_; }
  [[nodiscard]] std::size_t first_skipped() const noexcept { return first_skipped_; }
  [[nodiscard]] const std::string& first_skipped_text() const noexcept { return first_skipped_text_; }

 private:
  struct Reading;
  void skip_row(std::size_t position, const Value& row);
  std::size_t skipped_ = 0;
  std::size_t first_skipped_ = 0;
  std::string first_skipped_text_;
  std::shared_ptr<const ExtractEndpointResponse> page_;
  std::shared_ptr<Table> table_;
  std::unique_ptr<Reading> reading_;
  bool done_ = false;
};

// What a pagination scheme reads of a page: a view over the response,
// which must outlive it.
class ExtractResponsePageView final : public ExtractPageView {
 public:
  explicit ExtractResponsePageView(const ExtractEndpointResponse& page) : page_(page) {}

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const override;
  [[nodiscard]] Value value_by_path(std::string_view path) const override;
  [[nodiscard]] std::optional<std::string> link_by_rel(std::string_view rel) const override;
  [[nodiscard]] std::string url() const override { return page_.url; }
  [[nodiscard]] std::optional<std::size_t> record_count() const override;
  [[nodiscard]] std::optional<std::int64_t> offset() const override { return page_.pagination_offset_value; }

 private:
  const ExtractEndpointResponse& page_;
};

class ExtractSingleEndpointResponse : public EndpointResponse {
 public:
  ExtractSingleEndpointResponse(const ExtractSingleEndpoint& endpoint, Connection* connection,
                                std::shared_ptr<const HTTPResponse> http_response,
                                const std::vector<std::shared_ptr<projects::Variable>>* variables = nullptr);

  const ExtractSingleEndpoint* single_endpoint = nullptr;
  Value record_data;  // set on a successful reply only

  // The record, its context the response's parameter values.
  [[nodiscard]] std::shared_ptr<Record> make_record(const std::shared_ptr<Table>& table) const;
};

}  // namespace vx::adaptors::api
