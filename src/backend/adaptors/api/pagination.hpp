#pragma once
// How one REST service pages through long result lists: which request
// parameters carry the page size and the position (an offset in records or a
// page number) and where they go, and how a page's response tells the next
// page's URL, the current page, the number of pages and of records, and
// whether it is the last page.
//
// A scheme holds no paging state: every operation is a function of its
// settings and its arguments, so the many page requests of parallel paging
// share one scheme without a lock. The position of a page lives with the
// caller (the request's own copy of the endpoint information) and with the
// page response.
//
//   auto variables = scheme.apply_offset(info_copy, offset);
//   variables.push_back(scheme.apply_per_page(info_copy, page_size));
//   ... send the request, wrap the answer in a PageView ...
//   bool last = scheme.is_last_page(page);
//   std::optional<std::string> next = last ? std::nullopt : scheme.next_url(page, variables);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

struct EndpointInfo;

// What a pagination scheme reads of one page response. The endpoint
// response layer implements it.
class PageView {
 public:
  PageView() = default;
  virtual ~PageView() = default;
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // The value of response header `name`, compared without regard to case;
  // none when the response has no such header.
  [[nodiscard]] virtual std::optional<std::string> header(std::string_view name) const = 0;
  // The value the response's path lookup finds at `path` (a header's value
  // when `path` names a header); none (null) when nothing is found there.
  // Other failures (an invalid path) throw. A lookup may also report
  // "nothing found" by throwing vx::NotFound.
  [[nodiscard]] virtual Value value_by_path(std::string_view path) const = 0;
  // The URL of the response's Link-header entry whose rel is `rel`.
  [[nodiscard]] virtual std::optional<std::string> link_by_rel(std::string_view rel) const = 0;
  // The URL the response came from, query string included.
  [[nodiscard]] virtual std::string url() const = 0;
};

// A page of an extract: a response with the records it brought and the
// offset it was requested with.
class ExtractPageView : public PageView {
 public:
  // The number of items of the page's record list; none when it has none.
  [[nodiscard]] virtual std::optional<std::size_t> record_count() const = 0;
  // The offset the page was requested with (none counts as 0).
  [[nodiscard]] virtual std::optional<std::int64_t> offset() const = 0;
};

// Where the paging parameters of a request go.
enum class RequestType {
  QUERY,   // "Query parameters"
  HEADER,  // "Header parameters"
  CUSTOM,  // "Custom": the endpoint's templates place the variables themselves
};

struct Pagination {
  Pagination();  // a fresh id, every other field at its default

  std::string id;
  std::string name;  // required in the stored form
  RequestType type = RequestType::QUERY;
  std::int64_t per_page_value = 100;  // at least 1; 0 makes the divisions fail
  std::optional<std::string> per_page_parameter;
  std::optional<std::string> offset_parameter;
  std::optional<std::string> page_number_parameter;
  std::int64_t page_number_start_index = 0;
  std::optional<std::string> next_url_path;
  std::optional<std::string> next_url_header;
  std::optional<std::string> next_url_link_header;
  std::optional<std::string> current_page_path;
  std::optional<std::string> current_page_header;
  std::optional<std::string> total_pages_path;
  std::optional<std::string> total_pages_header;
  std::optional<std::string> total_entries_path;
  std::optional<std::string> total_entries_header;
  std::optional<std::string> is_last_page_path;
  std::optional<std::string> is_last_page_header;
  std::optional<std::string> has_more_pages_path;
  std::optional<std::string> has_more_pages_header;
  std::int64_t schema_version = 1;

  // Puts the position of the page at `offset` (none: 0) into `endpoint_info`
  // by `type`: the offset parameter when one is named, else the page-number
  // parameter, the page index being the offset divided by `page_size` (none:
  // `per_page_value`; a read hands in the page size it asks for, so index
  // and size agree). Returns the integer variables `pagination_offset` and
  // `pagination_page_index`. ZeroDivisionError when the page size is 0.
  std::vector<projects::VariablePtr> apply_offset(EndpointInfo& endpoint_info,
                                                  std::optional<std::int64_t> offset = std::nullopt,
                                                  std::optional<std::int64_t> page_size = std::nullopt) const;
  // Puts the page size into `endpoint_info` by `type`; returns the integer
  // variable `pagination_page_size`.
  projects::VariablePtr apply_per_page(EndpointInfo& endpoint_info, std::int64_t per_page) const;

  [[nodiscard]] bool supports_source_count() const noexcept;
  [[nodiscard]] bool supports_multithreading() const noexcept;
  // Pages of such a scheme are fetched one after another.
  [[nodiscard]] bool needs_response_for_next_url() const noexcept;

  // The value of `header` when it is set (the response must have it:
  // KeyError otherwise), else the value at a non-empty `path` (null when
  // nothing is found there), else null.
  [[nodiscard]] static Value fetch_value_helper(const PageView& response, const std::optional<std::string>& path,
                                                const std::optional<std::string>& header);

  // The next page's URL, or none when the response names no next page.
  // `variables` fill the `<name>` placeholders of `next_url_path`. Throws
  // ValueError "Could not determine the next URL." for a query or header
  // scheme that has neither a next-URL field nor a page size with a position
  // parameter.
  [[nodiscard]] std::optional<std::string> next_url(
      const PageView& response, const std::vector<projects::VariablePtr>* variables = nullptr) const;
  // These three read integers: a number cut toward zero, a decimal integer
  // text (sign and surrounding blanks allowed), true/false as 1/0; anything
  // else, NaN, an infinity or a number past 64 bits is a ValueError.
  [[nodiscard]] std::optional<std::int64_t> current_page(const PageView& response) const;
  [[nodiscard]] std::optional<std::int64_t> total_pages(const PageView& response) const;
  [[nodiscard]] std::optional<std::int64_t> total_entries(const PageView& response) const;
  // `rows_before`: the records the service sent before this page, when the
  // reader counted them; else the page's own offset stands for them.
  [[nodiscard]] bool is_last_page(const ExtractPageView& response,
                                  std::optional<std::int64_t> rows_before = std::nullopt) const;

  // Sets the named fields (stored names and forms) that the scheme has;
  // other names are ignored. A value of the wrong kind throws
  // ModelValidationError and leaves the scheme unchanged.
  void update(const ValueMap& values);

  // The scheme's text form: its name.
  [[nodiscard]] const std::string& to_string() const noexcept { return name; }

  static const model::SchemaBase& model_schema();
};

}  // namespace vx::adaptors::api
