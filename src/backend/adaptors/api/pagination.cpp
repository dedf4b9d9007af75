/*
 * Turns a page position into request parameters, and reads from an answer where the next page is
 * and whether one follows. On the way out, apply_offset and apply_per_page write to the endpoint
 * information and return the same numbers as variables. On the way back, fetch_value_helper gets a
 * raw value from a header or a path, to_integer makes a number of it, and next_url and
 * is_last_page draw their conclusions. Only update changes the scheme's settings.
 */
#include "backend/adaptors/api/pagination.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "backend/adaptors/api/endpoint_info.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/util/utils.hpp"

namespace vx::model {
// This specialization has to stand before the schema below, whose type field needs it to read and
// write a RequestType.
template <>
struct EnumTraits<vx::adaptors::api::RequestType> {
  using R = vx::adaptors::api::RequestType;
  static constexpr EnumEntry<R> entries[] = {
      {R::QUERY, "QUERY", "Query parameters"},
      {R::HEADER, "HEADER", "Header parameters"},
      {R::CUSTOM, "CUSTOM", "Custom"},
  };
};
}  // namespace vx::model

namespace vx::adaptors::api {
namespace {

// An empty text counts as set here but not in non_empty; the supports and needs tests use the
// first, the choice of parameter in apply_offset the second.
bool present(const std::optional<std::string>& field) { return field.has_value(); }
bool non_empty(const std::optional<std::string>& field) { return field && !field->empty(); }

// The paging parameters go in as constants through the request parts' own
// adders: an empty or missing name adds nothing, a header name is compared
// without regard to case.
void put_by_type(RequestType type, EndpointInfo& info, const std::optional<std::string>& key, std::int64_t value) {
  if (!key) return;
  switch (type) {
    case RequestType::QUERY: info.add_param(Value(*key), Value(std::to_string(value))); break;
    case RequestType::HEADER: info.add_header(Value(*key), Value(std::to_string(value))); break;
    case RequestType::CUSTOM: break;
  }
}

projects::VariablePtr integer_variable(std::string name, std::int64_t value) {
  projects::VariableInit init;
  init.name = std::move(name);
  init.data_type = projects::variable_type("integer");
  init.value = Value(value);
  return projects::Variable::make(std::move(init));
}

// Cuts the quotient as C++ does: 250 by 100 gives 2, and -250 by 100 gives -2. The zero test turns
// undefined behaviour into an exception that a caller can catch.
std::int64_t divide_toward_zero(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ZeroDivisionError("division by zero");
  if (b == -1) return a == std::numeric_limits<std::int64_t>::min() ? a : -a;  // the one quotient past int64
  return a / b;
}

// Rounds toward positive infinity: 250 by 100 leaves a remainder and gives 3, while 200 by 100
// stays 2. With unlike signs the cut quotient is already the rounded-up one, so -250 by 100 stays
// -2.
std::int64_t divide_up(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ZeroDivisionError("division by zero");
  if (b == -1) return a == std::numeric_limits<std::int64_t>::min() ? a : -a;
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) == (b < 0))) ++q;
  return q;
}

// Being noreturn, it can end a case of the switch below without control falling into the next
// case.
[[noreturn]] void out_of_range(const Value& v) {
  throw ValueError("cannot convert " + py_repr(v) + " to a 64-bit integer");
}

// A fetched value as an integer: numbers cut toward zero, decimal integer
// texts, true and false.
std::int64_t to_integer(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return v.as_bool() ? 1 : 0;
    case ValueKind::Int: return v.as_int();
    case ValueKind::BigInt: out_of_range(v);
    case ValueKind::Float: {
      const double d = v.as_float();
      // NaN and the infinities must be gone before the cast at the end, which is undefined for a
      // value that int64 can't hold.
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // 2^63 is exact as a double; everything below it converts.
      if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) out_of_range(v);
      return static_cast<std::int64_t>(t);
    }
    case ValueKind::Decimal: {
      const Decimal& d = v.as_decimal();
      if (d.is_nan()) throw ValueError("cannot convert NaN to integer");
      if (d.is_infinite()) throw OverflowError("cannot convert Infinity to integer");
      try {
        return d.to_int64();
      } catch (const OverflowError&) {
        out_of_range(v);
      }
    }
    case ValueKind::String: {
      const std::string& s = v.as_string();
      std::size_t b = 0;
      // b and e close in on the text between the surrounding blanks. The casts keep isspace
      // defined for bytes above 127, which may be negative as char.
      std::size_t e = s.size();
      while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
      while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
      std::size_t i = b;
      const bool negative = i < e && s[i] == '-';
      if (i < e && (s[i] == '-' || s[i] == '+')) ++i;
      // An empty text, blanks alone and a lone sign all end here.
      if (i == e) throw ValueError("invalid literal for int() with base 10: " + py_repr(v));
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (; i < e; ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') throw ValueError("invalid literal for int() with base 10: " + py_repr(v));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying whether the next digit still fits: 1844674407370955161 can take
        // a 5 but not a 6. After an overflow the loop runs on without adding, so a later non-digit
        // still gives the invalid literal error and not the range error.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
      }
      constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // The negative side reaches one further: 9223372036854775808 is refused,
      // -9223372036854775808 passes. That lowest value is then returned by name, because its
      // magnitude has no positive int64 to negate.
      if (overflow || magnitude > kMaxPositive + (negative ? 1 : 0)) out_of_range(v);
      if (negative) return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(magnitude);
      return static_cast<std::int64_t>(magnitude);
    }
    default:
      throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                      std::string(value_kind_name(v.kind())) + "'");
  }
}

std::optional<std::int64_t> integer_or_none(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return to_integer(v);
}

}  // namespace

Pagination::Pagination() : id(id_generator()) {}

const model::SchemaBase& Pagination::model_schema() {
  using P = Pagination;
  // Built once, on the first call, and shared from then on. The names given here are the stored
  // keys, so renaming one changes the stored form and the keys that update matches.
  static const auto& schema = model::Schema<P>::define("Pagination")
                                  .field("id", &P::id)
                                  .field("name", &P::name).describe("The scheme's name; endpoints may name the scheme by it or by its id.").required()
                                  .field("type", &P::type).describe("Where the paging parameters go: `Query parameters`, `Header parameters`, or `Custom` (the endpoint's own templates place them, through the variables `pagination_offset`, `pagination_page_index` and `pagination_page_size`).")
                                  .field("per_page_value", &P::per_page_value).describe("The page size when the reader gives none.")
                                  .field("per_page_parameter", &P::per_page_parameter).describe("The name of the parameter that gives the page size.")
                                  .field("offset_parameter", &P::offset_parameter).describe("The name of the parameter that gives how many records to skip.")
                                  .field("page_number_parameter", &P::page_number_parameter).describe("The name of the parameter that gives the page number.")
                                  .field("page_number_start_index", &P::page_number_start_index).describe("The number of the first page: 0 or 1, as the service counts.")
                                  .field("next_url_path", &P::next_url_path).describe("Where an answer holds the address of the next page.")
                                  .field("next_url_header", &P::next_url_header).describe("The answer's header that holds the address of the next page.")
                                  .field("next_url_link_header", &P::next_url_link_header).describe("The `rel` of the entry of the answer's Link header that holds the address of the next page.")
                                  .field("current_page_path", &P::current_page_path).describe("Where an answer holds its page number.")
                                  .field("current_page_header", &P::current_page_header).describe("The answer's header that holds its page number.")
                                  .field("total_pages_path", &P::total_pages_path).describe("Where an answer holds the number of pages.")
                                  .field("total_pages_header", &P::total_pages_header).describe("The answer's header that holds the number of pages.")
                                  .field("total_entries_path", &P::total_entries_path).describe("Where an answer holds the number of records in all.")
                                  .field("total_entries_header", &P::total_entries_header).describe("The answer's header that holds the number of records in all.")
                                  .field("is_last_page_path", &P::is_last_page_path).describe("Where an answer holds a flag that is true on the last page.")
                                  .field("is_last_page_header", &P::is_last_page_header).describe("The answer's header that holds a flag that is true on the last page.")
                                  .field("has_more_pages_path", &P::has_more_pages_path).describe("Where an answer holds a flag that is true while more pages follow.")
                                  .field("has_more_pages_header", &P::has_more_pages_header).describe("The answer's header that holds a flag that is true while more pages follow.")
                                  .field("schema_version", &P::schema_version).describe("The form the scheme is stored in.");
  return schema;
}

// With offset 250, page size 100 and a start index of 1, the position is 250 and the page index
// 250 / 100 + 1 = 3. The division runs even when only the offset is sent, because both variables
// are returned.
std::vector<projects::VariablePtr> Pagination::apply_offset(EndpointInfo& endpoint_info,
                                                            std::optional<std::int64_t> offset,
                                                            std::optional<std::int64_t> page_size) const {
  const std::int64_t position = offset.value_or(0);
  const std::int64_t page_index =
      divide_toward_zero(position, page_size.value_or(per_page_value)) + page_number_start_index;
  // An offset name wins over a page number name, so at most one of the two is sent.
  if (non_empty(offset_parameter)) {
    put_by_type(type, endpoint_info, offset_parameter, position);
  } else if (non_empty(page_number_parameter)) {
    put_by_type(type, endpoint_info, page_number_parameter, page_index);
  }
  return {integer_variable("pagination_offset", position), integer_variable("pagination_page_index", page_index)};
}

projects::VariablePtr Pagination::apply_per_page(EndpointInfo& endpoint_info, std::int64_t per_page) const {
  put_by_type(type, endpoint_info, per_page_parameter, per_page);
  return integer_variable("pagination_page_size", per_page);
}

bool Pagination::supports_source_count() const noexcept {
  return present(total_entries_path) || present(total_entries_header);
}

// Pages can be asked for independently only if the request can carry both size and position.
// next_url applies the same test before it falls back to the answer's own address.
bool Pagination::supports_multithreading() const noexcept {
  return present(per_page_parameter) && (present(offset_parameter) || present(page_number_parameter));
}

// One set field is enough, as the next address is then read from the page before it.
bool Pagination::needs_response_for_next_url() const noexcept {
  return present(next_url_path) || present(next_url_header) || present(next_url_link_header);
}

Value Pagination::fetch_value_helper(const PageView& response, const std::optional<std::string>& path,
                                     const std::optional<std::string>& header) {
  // A set header decides alone: the path isn't tried, even when the answer lacks the header.
  if (header) {
    auto value = response.header(*header);
    if (!value) throw KeyError(py_repr(Value(*header)));
    return Value(std::move(*value));
  }
  if (non_empty(path)) {
    try {
      return response.value_by_path(*path);
    } catch (const NotFound&) {
      // A lookup that throws NotFound and one that returns null look the same to the callers.
      return Value();
    }
  }
  return Value();
}

// Tries the sources in a fixed order: header, path, Link header, then the answer's own address
// without its query. The first one that is set gives the result, even if that is none.
std::optional<std::string> Pagination::next_url(const PageView& response,
                                                const std::vector<projects::VariablePtr>* variables) const {
  std::optional<std::string> path = next_url_path;
  if (path && variables != nullptr && !variables->empty()) {
    std::vector<VariableBinding> bindings;
    bindings.reserve(variables->size());
    for (const auto& v : *variables) {
      if (v) bindings.push_back({v->name, v->value});
    }
    const Value replaced = replace_variables(Value(*path), bindings);
    path = replaced.is_string() ? replaced.as_string() : py_str(replaced);
  }
  // A service that has no next page may leave its next-address header out
  // as well as empty; and only a text is an address: false, 0 or an object
  // where the address would be say there is none.
  if (next_url_header) {
    if (auto written = response.header(*next_url_header)) return written;
    return std::nullopt;
  }
  const Value url = fetch_value_helper(response, path, std::nullopt);
  if (!url.is_none()) return url.is_string() ? std::optional<std::string>(url.as_string()) : std::nullopt;
  if (present(next_url_path)) return std::nullopt;
  if (present(next_url_link_header)) return response.link_by_rel(*next_url_link_header);
  if (type == RequestType::QUERY || type == RequestType::HEADER) {
    // Without parameters for size and position, the fallback below would have no way to ask for a
    // different page.
    if (!supports_multithreading()) throw ValueError("Could not determine the next URL.");
  }
  // The old query may hold this page's position, so it is cut off: /items?offset=100 becomes
  // /items.
  std::string here = response.url();
  if (const auto q = here.find('?'); q != std::string::npos) here.resize(q);
  return here;
}

std::optional<std::int64_t> Pagination::current_page(const PageView& response) const {
  return integer_or_none(fetch_value_helper(response, current_page_path, current_page_header));
}

std::optional<std::int64_t> Pagination::total_entries(const PageView& response) const {
  return integer_or_none(fetch_value_helper(response, total_entries_path, total_entries_header));
}

// A page count in the answer comes first; failing that, 250 records at a per_page_value of 100
// make 3 pages.
std::optional<std::int64_t> Pagination::total_pages(const PageView& response) const {
  if (auto pages = integer_or_none(fetch_value_helper(response, total_pages_path, total_pages_header))) return pages;
  if (auto total = total_entries(response)) return divide_up(*total, per_page_value);
  return std::nullopt;
}

// The tests go from direct to derived: an empty page, the last-page flag, the more-pages flag, the
// page numbers and finally the record total.
bool Pagination::is_last_page(const ExtractPageView& response, std::optional<std::int64_t> rows_before) const {
  const std::optional<std::size_t> count = response.record_count();
  // An empty or missing record list ends the paging whatever the flags say, so a service that
  // keeps promising more can't cause an endless loop.
  if (!count || *count == 0) return true;
  if (Value last = fetch_value_helper(response, is_last_page_path, is_last_page_header); !last.is_none()) {
    return last.truthy();
  }
  if (Value more = fetch_value_helper(response, has_more_pages_path, has_more_pages_header); !more.is_none()) {
    return !more.truthy();
  }
  const auto current = current_page(response);
  const auto pages = total_pages(response);
  // A known current page settles the matter: without a page count the answer is false, and paging
  // goes on until an empty page comes.
  if (current) return pages && *current == *pages;
  const auto total = total_entries(response);
  if (!total) return false;
  // With 200 rows before, 50 on this page and a total of 250, 200 + 50 >= 250 makes this the last
  // page.
  return rows_before.value_or(response.offset().value_or(0)) + static_cast<std::int64_t>(*count) >= *total;
}

void Pagination::update(const ValueMap& values) {
  // The changes go into a stored copy, which is read back as a whole before the assignment, so
  // several values take effect together or, if one fails to read, not at all.
  Value stored = model::to_value(*this);
  ValueMap& fields = stored.as_map();
  for (const auto& [key, value] : values) {
    if (Value* slot = fields.find(key)) *slot = value;
  }
  *this = model::from_value<Pagination>(stored);
}

}  // namespace vx::adaptors::api
