#include "backend/adaptors/database/native_text.hpp"

#include <cctype>
#include <optional>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/surrogate_text.hpp"
#include "backend/projects/variables.hpp"
#include "backend/python/python_object.hpp"

namespace vx::adaptors::database {

namespace {

// Private-use characters, which no SQL text of ours holds.
constexpr std::string_view kOpen = "\xEE\x80\x80";   // U+E000
constexpr std::string_view kClose = "\xEE\x80\x81";  // U+E001

bool is_mysql(DatabaseType t) { return t == DatabaseType::MYSQL || t == DatabaseType::MARIADB; }
bool is_postgres(DatabaseType t) { return t == DatabaseType::POSTGRESQL || t == DatabaseType::COCKROACHDB; }

bool ident_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

// A marker at `pos`: its index and length.
std::optional<std::pair<std::size_t, std::size_t>> marker_at(std::string_view s, std::size_t pos, std::size_t count) {
  if (s.compare(pos, kOpen.size(), kOpen) != 0) return std::nullopt;
  std::size_t i = pos + kOpen.size();
  std::size_t index = 0;
  const std::size_t digits_from = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - digits_from < 9) index = index * 10 + (s[i++] - '0');
  if (i == digits_from || s.compare(i, kClose.size(), kClose) != 0 || index >= count) return std::nullopt;
  return std::make_pair(index, i + kClose.size() - pos);
}

// `value` inside a literal or name closed by `close`.
std::string doubled(std::string_view value, char close, bool backslashes) {
  std::string out;
  out.reserve(value.size() + 2);
  for (const char c : value) {
    if (c == close || (backslashes && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  return out;
}

enum class Ctx { Code, Literal, Name, LineComment, BlockComment, Dollar };

// A value the formula may have changed on its way into the text: one word
// that cannot end a literal or start a clause.
bool plain_word(std::string_view s) {
  for (const char c : s) {
    if (!(ident_char(c) || c == '.' || c == '@' || c == ':' || c == '+' || c == '-')) return false;
  }
  return true;
}

// Kinds whose text form is digits, signs, dates and words of Python's own.
bool safe_scalar(const Value& v) {
  return v.is_none() || v.is_bool() || v.is_number() || v.is_date() || v.is_datetime() || v.is_time() ||
         v.is_duration();
}

std::string text_of(const Value& v) { return v.is_string() ? v.as_string() : py_str(v); }

}  // namespace

std::string native_value_marker(std::size_t index) {
  return std::string(kOpen) + std::to_string(index) + std::string(kClose);
}

std::string place_marked_values(std::string_view s, const std::vector<std::string>& values, DatabaseType type) {
  const bool mysql = is_mysql(type);
  const bool pg = is_postgres(type);
  std::string out;
  out.reserve(s.size());
  Ctx ctx = Ctx::Code;
  char close = 0;
  bool backslashes = false;
  bool escaped = false;  // the literal's last character was an escaping backslash
  std::string tag;  // a dollar quote's "$tag$"
  std::size_t i = 0;
  while (i < s.size()) {
    if (const auto m = marker_at(s, i, values.size())) {
      const std::string& v = values[m->first];
      switch (ctx) {
        case Ctx::Code:
          // Apart from a word before it, so no prefix (E, N, X) changes how
          // the literal reads.
          if (!out.empty() && ident_char(out.back())) out.push_back(' ');
          out += "'" + doubled(v, '\'', mysql) + "'";
          break;
        case Ctx::Literal:
        case Ctx::Name: {
          std::string_view rest = v;
          // After the text's own backslash the value's first character is
          // taken as it is, so it alone is written undoubled.
          if (escaped && !rest.empty()) {
            out.push_back(rest.front());
            rest.remove_prefix(1);
            escaped = false;
          }
          out += doubled(rest, close, backslashes);
          break;
        }
        case Ctx::LineComment:
          for (const char c : v) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
          break;
        case Ctx::BlockComment:
          for (std::size_t k = 0; k < v.size(); ++k) {
            out.push_back(v[k]);
            if (k + 1 < v.size() && ((v[k] == '*' && v[k + 1] == '/') || (v[k] == '/' && v[k + 1] == '*'))) {
              out.push_back(' ');
            }
          }
          break;
        case Ctx::Dollar:
          if (v.find(tag) != std::string::npos) {
            throw ValueError("A variable's value holds the closing " + tag +
                             " of the dollar-quoted text it is placed in.");
          }
          out += v;
          break;
      }
      i += m->second;
      continue;
    }
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (ctx) {
      case Ctx::Code:
        if (c == '-' && next == '-' && (!mysql || (i + 2 < s.size() && std::isspace(static_cast<unsigned char>(s[i + 2]))))) {
          // MySQL reads "--" as a comment only before a blank.
          ctx = Ctx::LineComment;
        } else if (c == '#' && mysql) {
          ctx = Ctx::LineComment;
        } else if (c == '/' && next == '*') {
          out += "/*";
          i += 2;
          ctx = Ctx::BlockComment;
          continue;
        } else if (c == '\'') {
          ctx = Ctx::Literal;
          close = '\'';
          // E'...' reads backslash escapes on PostgreSQL.
          const bool e_string = pg && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && (i < 2 || !ident_char(s[i - 2]));
          backslashes = mysql || e_string;
        } else if (c == '"') {
          ctx = mysql ? Ctx::Literal : Ctx::Name;
          close = '"';
          backslashes = mysql;
        } else if (c == '`' && mysql) {
          ctx = Ctx::Name;
          close = '`';
          backslashes = false;
        } else if (c == '[' && type == DatabaseType::SQL_SERVER) {
          ctx = Ctx::Name;
          close = ']';
          backslashes = false;
        } else if (c == '$' && pg && (i == 0 || !ident_char(s[i - 1]))) {
          std::size_t j = i + 1;
          while (j < s.size() && ident_char(s[j]) && !(j == i + 1 && s[j] >= '0' && s[j] <= '9')) ++j;
          if (j < s.size() && s[j] == '$') {
            tag = std::string(s.substr(i, j - i + 1));
            out += tag;
            i = j + 1;
            ctx = Ctx::Dollar;
            continue;
          }
        }
        out.push_back(c);
        ++i;
        break;
      case Ctx::Literal:
      case Ctx::Name:
        if (escaped || (backslashes && c == '\\')) {
          escaped = !escaped;
          out.push_back(c);
          ++i;
          break;
        }
        if (c == close) {
          if (next == close) {
            out += std::string(2, c);
            i += 2;
            break;
          }
          ctx = Ctx::Code;
        }
        out.push_back(c);
        ++i;
        break;
      case Ctx::LineComment:
        if (c == '\n') ctx = Ctx::Code;
        out.push_back(c);
        ++i;
        break;
      case Ctx::BlockComment:
        if (c == '*' && next == '/') {
          out += "*/";
          i += 2;
          ctx = Ctx::Code;
          break;
        }
        out.push_back(c);
        ++i;
        break;
      case Ctx::Dollar:
        if (s.compare(i, tag.size(), tag) == 0) {
          out += tag;
          i += tag.size();
          ctx = Ctx::Code;
          break;
        }
        out.push_back(c);
        ++i;
        break;
    }
  }
  return out;
}

std::string render_native_text(const projects::ValueOrFormula& query_string, const VariableList& variables,
                               DatabaseType type) {
  const Value fetched = query_string.fetch(variables);
  // A formula's text holding a lone surrogate has no form a server reads:
  // its str() would send the characters of the surrogate's escape.
  if (std::optional<std::string> lone = python::lone_surrogate_text(fetched)) {
    throw ValueError(surrogate_native_query_failure(*lone));
  }
  const std::string text = text_of(fetched);
  if (!query_string.is_formula()) return text;  // the user's own text, as written

  VariableList marked = variables;
  std::vector<std::string> raw;
  for (auto& v : marked) {
    if (!v || safe_scalar(v->value)) continue;
    auto copy = std::make_shared<projects::Variable>(*v);
    raw.push_back(text_of(v->value));
    copy->value = Value(native_value_marker(raw.size() - 1));
    v = std::move(copy);
  }
  if (raw.empty()) return text;

  std::optional<std::string> with_markers;
  try {
    with_markers = text_of(query_string.fetch(marked));
  } catch (const std::exception&) {
    with_markers.reset();
  }
  if (with_markers) {
    // The markers tell where each value stands only if the values went in
    // unchanged: then the marked text with the raw values is the real text.
    std::string expanded;
    const std::string& m = *with_markers;
    for (std::size_t i = 0; i < m.size();) {
      if (const auto at = marker_at(m, i, raw.size())) {
        expanded += raw[at->first];
        i += at->second;
      } else {
        expanded.push_back(m[i++]);
      }
    }
    if (expanded == text) return place_marked_values(m, raw, type);
  }
  for (const auto& r : raw) {
    if (!plain_word(r)) {
      throw ValueError(
          "The native query changes a variable's text before placing it in the SQL, so the value cannot be placed "
          "safely. Place the variable's value unchanged, for example '<name>' inside a quoted literal.");
    }
  }
  return text;
}

}  // namespace vx::adaptors::database
