// The parser of built-in query text: "[field] operator value" conditions
// joined by AND, OR, NOT and parentheses, into standard-query trees.
#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "backend/adaptors/connection.hpp"
#include "backend/core/helpers.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query.hpp"
#include "backend/filter/query_internal.hpp"
#include "backend/formula/calls.hpp"

namespace vx::filter {

namespace {

constexpr std::string_view kExpected =
    "Expected format: [field_name] operator value (e.g., [status] = 'Active', [age] >= 18)";

struct Operator {
  std::string_view text;
  Connective connective;
};
// The order of matching and of the operator list in messages.
constexpr std::array<Operator, 8> kOperators = {{{"=", Connective::IsEqualTo},
                                                  {"!=", Connective::IsNotEqualTo},
                                                  {">", Connective::GreaterThan},
                                                  {">=", Connective::GreaterThanOrEqualTo},
                                                  {"<", Connective::LessThan},
                                                  {"<=", Connective::LessThanOrEqualTo},
                                                  {"IN", Connective::In},
                                                  {"CONTAINS", Connective::Contains}}};

std::string operator_list() {
  std::string out;
  for (const auto& op : kOperators) {
    if (!out.empty()) out += ", ";
    out += op.text;
  }
  return out;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) out.push_back(utf8::decode(p, end));
  return out;
}

bool is_identifier_start(char32_t c) { return c == '_' || (c < 0x80 ? std::isalpha(static_cast<int>(c)) != 0 : true); }
bool is_identifier_char(char32_t c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// str.isidentifier(), with every non-ASCII character counted as a letter.
bool is_identifier(std::string_view s) {
  const std::u32string cps = code_points(s);
  if (cps.empty() || !is_identifier_start(cps.front())) return false;
  return std::all_of(cps.begin() + 1, cps.end(), is_identifier_char);
}

bool is_keyword(std::string_view word) { return word == "AND" || word == "OR" || word == "NOT" || word == "IN"; }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The table the parser checks against; ValueError when strict and none.
std::shared_ptr<Table> parser_table(const std::optional<std::string>& connection_id,
                                    const std::optional<std::string>& table_name, bool strict) {
  return strict ? detail::strict_loader_table(connection_id, table_name)
                : detail::loader_table(connection_id, table_name);
}

// The text between two byte positions.
std::string slice(const std::string& text, std::size_t from, std::size_t to) {
  if (to <= from) return {};
  return text.substr(from, to - from);
}

// Where the field name that "[" at `open` begins ends. A field's name may
// hold "]" itself and is written between the brackets as it is, so with a
// table the name is the longest of its fields' names that the text holds
// there, up to one of its "]"; without one, or when no field is named, it
// ends at the first "]". npos when no "]" follows.
std::size_t field_close(const std::string& text, std::size_t open, const Table* table) {
  const std::size_t first = text.find(']', open + 1);
  if (first == std::string::npos || table == nullptr) return first;
  std::size_t longest = 0;
  for (const auto& entry : table->fields) longest = std::max(longest, entry.first.size());
  std::size_t found = std::string::npos;
  for (std::size_t at = first; at != std::string::npos && at - open - 1 <= longest; at = text.find(']', at + 1)) {
    if (table->fields.contains(std::string_view(text).substr(open + 1, at - open - 1))) found = at;
  }
  return found == std::string::npos ? first : found;
}

std::vector<std::string> split_parts(const std::string& text, const Table* table) {
  std::vector<std::string> parts;
  std::size_t part_start = 0;
  int depth = 0;
  bool in_string = false;
  char string_char = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (!in_string && (c == '\'' || c == '"')) {
      if (i > 0 && depth == 0) parts.push_back(slice(text, part_start, i));
      string_char = c;
      in_string = true;
      if (depth == 0) part_start = i;
      ++i;
      continue;
    }
    if (in_string) {
      if (c == string_char) {
        in_string = false;
        if (depth == 0) {
          parts.push_back(slice(text, part_start, i + 1));
          part_start = i + 1;
        }
      }
      ++i;
      continue;
    }
    if (c == '(') {
      if (depth == 0) {
        const std::string latest = slice(text, part_start, i);
        if (!(i > 0 && is_identifier(latest))) {
          if (i > 0) parts.push_back(latest);
          part_start = i;
        }
      }
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      --depth;
      if (depth == 0) {
        parts.push_back(slice(text, part_start, i + 1));
        part_start = i + 1;
      }
      ++i;
      continue;
    }
    if (depth > 0) {
      ++i;
      continue;
    }
    if (c == ' ') {
      parts.push_back(slice(text, part_start, i));
      parts.emplace_back(" ");
      part_start = i + 1;
      ++i;
      continue;
    }
    if (i + 1 == n) {
      parts.push_back(slice(text, part_start, n));
      break;
    }
    if (is_keyword(std::string_view(text).substr(part_start, i + 1 - part_start))) {
      parts.push_back(slice(text, part_start, i + 1));
      ++i;
      part_start = i;
      continue;
    }
    if (c == '[' && table != nullptr) {
      const std::size_t close = field_close(text, i, table);
      if (close != std::string::npos && table->fields.contains(std::string_view(text).substr(i + 1, close - i - 1))) {
        if (i > 0) parts.push_back(slice(text, part_start, i));
        parts.push_back(slice(text, i, close + 1));
        i = close + 1;
        part_start = i;
        continue;
      }
    }
    ++i;
  }
  return parts;
}

// How deep a text may nest. Each level costs the builder a few stack frames
// and every later walk of the tree (rendering, SQL, record tests, copies)
// one more, so a bound keeps hostile text from exhausting a thread's stack.
// Two counts are kept along each path: the combined queries above a
// condition, and the bracket groups opened around it. They are kept apart
// because rendering a tree brackets an AND under an OR that the typed text
// may have left bare, so a rendered text can open more groups than its
// tree has levels; the tree it parses into is never deeper.
constexpr int kMaxNesting = 200;

struct Builder {
  const std::optional<std::string>& connection_id;
  const std::optional<std::string>& table_name;
  const Variables& variables;
  bool strict;

  using Parts = std::span<const std::string>;

  [[noreturn]] static void too_deep() {
    throw ValueError("Query is nested too deeply: brackets, NOT, AND and OR may nest at most " +
                     std::to_string(kMaxNesting) + " levels.");
  }

  // Splits `text` and builds its tree, `depth` combined queries and
  // `groups` bracket groups down.
  StandardQueryPtr text(const std::string& query_string, int depth, int groups) const {
    const auto table = parser_table(connection_id, table_name, strict);
    const std::vector<std::string> parts = split_parts(std::string(vx::py_strip(query_string)), table.get());
    return tree(parts, depth, groups);
  }

  // The tree of a list of parts: a lone bracket group is split again, the
  // parts are cut at every OR, else at every AND, else a leading NOT takes
  // the rest, else they are one condition.
  StandardQueryPtr tree(Parts parts, int depth, int groups) const {
    const std::string* lone = nullptr;
    std::size_t non_blank = 0;
    for (const auto& p : parts) {
      if (vx::py_strip(p).empty()) continue;
      if (++non_blank > 1) break;
      lone = &p;
    }
    if (non_blank == 1 && starts_with(*lone, "(") && lone->back() == ')') {
      if (groups >= kMaxNesting) too_deep();
      return text(lone->substr(1, lone->size() - 2), depth, groups + 1);
    }
    for (const auto& [word, connective] : {std::pair{"OR", LogicalConnective::OR}, {"AND", LogicalConnective::AND}}) {
      std::vector<Parts> operands;
      auto from = parts.begin();
      for (auto at = parts.begin(); at != parts.end(); ++at) {
        if (*at != word) continue;
        operands.emplace_back(from, at);
        from = at + 1;
      }
      if (operands.empty()) continue;
      operands.emplace_back(from, parts.end());
      return chain(connective, operands, depth, groups);
    }
    if (non_blank > 0 && *lone == "NOT") {
      if (depth >= kMaxNesting) too_deep();
      const auto not_at = std::find(parts.begin(), parts.end(), "NOT");
      auto operand = tree(Parts(not_at + 1, parts.end()), depth + 1, groups);
      return CombinedStandardQuery::create(connection_id, table_name, LogicalConnective::NOT, {operand});
    }
    std::string condition;
    for (const auto& p : parts) condition += p;
    return AtomicStandardQuery::load_from_vxn_query_string(connection_id, table_name, condition, variables, strict);
  }

  // A run of operands joined by one connective nests to the right, one
  // level per link (A AND B AND C is AND(A, AND(B, C))), while that fits
  // under the bound; a longer run becomes one query over all its operands,
  // which means the same and keeps the tree, and every walk of it, shallow.
  // The operands are built left to right either way, so the first error in
  // the text is the one reported.
  StandardQueryPtr chain(LogicalConnective connective, const std::vector<Parts>& operands, int depth,
                         int groups) const {
    const std::size_t links = operands.size() - 1;
    const bool nested = static_cast<std::size_t>(depth) + links <= static_cast<std::size_t>(kMaxNesting);
    if (!nested && depth >= kMaxNesting) too_deep();
    std::vector<StandardQueryPtr> built;
    built.reserve(operands.size());
    for (std::size_t i = 0; i < operands.size(); ++i) {
      const std::size_t below = nested ? std::min(i + 1, links) : 1;
      built.push_back(tree(operands[i], depth + static_cast<int>(below), groups));
    }
    if (!nested) return CombinedStandardQuery::create(connection_id, table_name, connective, std::move(built));
    StandardQueryPtr right = std::move(built.back());
    for (std::size_t i = links; i-- > 0;) {
      right = CombinedStandardQuery::create(connection_id, table_name, connective, {std::move(built[i]), right});
    }
    return right;
  }
};

}  // namespace

StandardQueryPtr StandardQuery::load_from_vxn_query_string(const std::optional<std::string>& connection_id,
                                                           const std::optional<std::string>& table_name,
                                                           const std::string& query_string, const Variables& variables,
                                                           bool strict) {
  return Builder{connection_id, table_name, variables, strict}.text(query_string, 0, 0);
}

StandardQueryPtr StandardQuery::parse_parts(const std::optional<std::string>& connection_id,
                                            const std::optional<std::string>& table_name,
                                            const std::vector<std::string>& parts, const Variables& variables,
                                            bool strict) {
  return Builder{connection_id, table_name, variables, strict}.tree(parts, 0, 0);
}

AtomicQueryPtr AtomicStandardQuery::load_from_vxn_query_string(const std::optional<std::string>& connection_id,
                                                               const std::optional<std::string>& table_name,
                                                               const std::string& query_string,
                                                               const Variables& variables, bool strict) {
  const auto table = parser_table(connection_id, table_name, strict);
  const std::string text(vx::py_strip(query_string));
  if (text.empty()) throw ValueError("Empty query string.");
  const std::string quoted = "Query '" + text + "'";
  if (text.front() != '[') throw ValueError(quoted + " does not start with a field. " + std::string(kExpected));
  const std::size_t close = field_close(text, 0, table.get());
  if (close == std::string::npos) {
    throw ValueError(quoted + " has unclosed field bracket. " + std::string(kExpected));
  }
  std::string field = text.substr(1, close - 1);
  if (strict && table) {
    std::vector<std::string> available;
    const Value params = table->queryable_parameters();
    if (params.is_list()) {
      for (const auto& p : params.as_list().items) {
        if (!p.is_map()) continue;
        const Value* name = p.as_map().find("name");
        if (name != nullptr && name->is_string()) available.push_back(name->as_string());
      }
    }
    if (std::find(available.begin(), available.end(), field) == available.end()) {
      const auto suggestions = formula::get_close_matches(field, available, 3, 0.6);
      std::string suggestion_text;
      if (!suggestions.empty()) {
        suggestion_text = " Did you mean: ";
        for (std::size_t i = 0; i < suggestions.size(); ++i) {
          if (i > 0) suggestion_text += ", ";
          suggestion_text += suggestions[i];
        }
        suggestion_text += "?";
      }
      if (table->fields.contains(field)) {
        throw ValueError("Field '" + field + "' exists on table '" + table->name +
                         "' but is not a queryable parameter for this endpoint's query language." + suggestion_text);
      }
      throw ValueError("Field '" + field + "' does not exist in table '" + table->name + "'." + suggestion_text);
    }
  }
  const std::string remainder(vx::py_strip(std::string_view(text).substr(close + 1)));
  if (remainder.empty()) {
    throw ValueError(quoted + " is missing an operator and value. Valid operators: " + operator_list() + ". " +
                     std::string(kExpected));
  }
  if (remainder.front() == '.') {
    throw ValueError(quoted +
                     " appears to use a dot- method call on a field. These cannot be converted to server-side "
                     "queries. Reformat the query without method calls. " +
                     std::string(kExpected));
  }
  if (std::string_view("+-*/").find(remainder.front()) != std::string_view::npos) {
    throw ValueError(quoted +
                     " appears to use arithmetic on a field. Filter queries cannot perform calculations on fields. " +
                     std::string(kExpected) + " ");
  }
  const Operator* op = nullptr;
  for (const auto& candidate : kOperators) {
    if (starts_with(remainder, candidate.text) && (op == nullptr || candidate.text.size() > op->text.size())) {
      op = &candidate;
    }
  }
  if (op == nullptr) throw ValueError(quoted + " has an unrecognised operator. Valid operators: " + operator_list() + ".");
  const std::string value(vx::py_strip(std::string_view(remainder).substr(op->text.size())));
  if (starts_with(value, "=")) {
    throw ValueError(quoted + " uses '==' but filter queries use '=' for equality. Try: [field] = value");
  }
  if (value.empty()) throw ValueError(quoted + " is missing a value after the operator. " + std::string(kExpected));
  if (value.front() == '[') {
    const std::size_t value_close = value.find(']');
    if (value_close != std::string::npos) {
      const std::string potential = value.substr(1, value_close - 1);
      if (is_identifier(potential) || (table && table->fields.contains(potential))) {
        throw ValueError(quoted +
                         " appears to compare two fields. Filter queries cannot compare fields to each other - these "
                         "cannot be converted to server-side queries. The value must be a literal or expression, not "
                         "a field reference.");
      }
    }
  }
  QueryExpression expression(value);
  if (strict && table) {
    detail::validate_on_sample(expression, table, variables,
                               "Atomic query string '" + text + "' contains an invalid expression '" + value + "': ");
  }
  return create(connection_id, table_name, std::move(field), op->connective, std::move(expression));
}

}  // namespace vx::filter
