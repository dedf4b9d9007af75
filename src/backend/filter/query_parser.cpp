// The parser of built-in query text: "[field] operator value" conditions
// joined by AND, OR, NOT and parentheses, into standard-query trees.
#include <algorithm>
#include <array>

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
      const std::size_t close = text.find(']', i + 1);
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

}  // namespace

StandardQueryPtr StandardQuery::load_from_vxn_query_string(const std::optional<std::string>& connection_id,
                                                           const std::optional<std::string>& table_name,
                                                           const std::string& query_string, const Variables& variables,
                                                           bool strict) {
  const auto table = parser_table(connection_id, table_name, strict);
  const std::vector<std::string> parts = split_parts(std::string(vx::py_strip(query_string)), table.get());
  return parse_parts(connection_id, table_name, parts, variables, strict);
}

StandardQueryPtr StandardQuery::parse_parts(const std::optional<std::string>& connection_id,
                                            const std::optional<std::string>& table_name,
                                            const std::vector<std::string>& parts, const Variables& variables,
                                            bool strict) {
  std::vector<std::string> filtered;
  for (const auto& p : parts) {
    if (!vx::py_strip(p).empty()) filtered.push_back(p);
  }
  if (filtered.size() == 1 && starts_with(filtered[0], "(") && filtered[0].back() == ')') {
    const std::string inner = filtered[0].substr(1, filtered[0].size() - 2);
    return load_from_vxn_query_string(connection_id, table_name, inner, variables, strict);
  }
  auto split_at = [&](std::string_view word) { return std::find(parts.begin(), parts.end(), word); };
  auto split = split_at("OR");
  std::optional<LogicalConnective> connective;
  if (split != parts.end()) {
    connective = LogicalConnective::OR;
  } else if (split = split_at("AND"); split != parts.end()) {
    connective = LogicalConnective::AND;
  }
  if (connective) {
    const std::vector<std::string> left(parts.begin(), split);
    const std::vector<std::string> right(split + 1, parts.end());
    auto left_query = parse_parts(connection_id, table_name, left, variables, strict);
    auto right_query = parse_parts(connection_id, table_name, right, variables, strict);
    return CombinedStandardQuery::create(connection_id, table_name, connective, {left_query, right_query});
  }
  if (!filtered.empty() && filtered[0] == "NOT") {
    const auto not_at = split_at("NOT");
    const std::vector<std::string> operand(not_at + 1, parts.end());
    auto operand_query = parse_parts(connection_id, table_name, operand, variables, strict);
    return CombinedStandardQuery::create(connection_id, table_name, LogicalConnective::NOT, {operand_query});
  }
  std::string condition;
  for (const auto& p : parts) condition += p;
  return AtomicStandardQuery::load_from_vxn_query_string(connection_id, table_name, condition, variables, strict);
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
  const std::size_t close = text.find(']');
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
