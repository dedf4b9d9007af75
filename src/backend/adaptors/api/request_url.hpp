#pragma once
// The URL pieces a REST request is built from: a URL split into its parts
// and put together again, and the query string read and written as HTML
// forms encode it (spaces as "+", every byte but letters, digits and
// "_.-~" as %XX).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::adaptors::api {

struct UrlParts {
  std::string scheme;  // "" when the text names none
  std::string netloc;  // what follows "//" up to the path
  std::string path;
  std::string query;     // after "?", without it
  std::string fragment;  // after "#", without it
};

[[nodiscard]] UrlParts split_url(std::string_view url);
// The parts joined; an empty query or fragment leaves its separator out.
[[nodiscard]] std::string join_url(const UrlParts& parts);

// "+" as a space and %XX decoded; a "%" that starts no escape stays.
[[nodiscard]] std::string form_unquote(std::string_view text);
[[nodiscard]] std::string form_quote(std::string_view text);

// The name=value pieces of a query in their order, decoded. Pieces with a
// blank value or without "=" are left out unless `keep_blank`.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query, bool keep_blank);

}  // namespace vx::adaptors::api
