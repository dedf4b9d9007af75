/*
 * Cuts a formula into its top-level parts in one left-to-right scan. split_terms tracks where the
 * pending part starts, the bracket depth and whether it is inside a text literal; a blank,
 * operator or bracket at depth zero ends the pending part, so bracketed content stays whole. The
 * small predicates settle the ambiguous spots: whether a dot belongs to a number and whether a
 * bracket after a word opens a call. Empty parts collect during the scan and are dropped only at
 * the end.
 */
#include "backend/formula/term_split.hpp"

#include <Python.h>

#include <array>
#include <optional>

#include "backend/formula/depth_scan.hpp"

namespace vx::formula {

namespace {

// After these words a parenthesised group is never a call.
constexpr std::array<std::string_view, 12> kPythonKeywords = {"in", "for",   "or",   "if",   "lambda", "as",
                                                              "not", "and", "is", "else", "while",  "with"};

bool is_keyword(std::string_view w) {
  for (auto k : kPythonKeywords)
    if (k == w) return true;
  return false;
}

bool is_blank(std::string_view w) {
  for (char c : w)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;  // non-ASCII blanks never reach here: parts are cut at ASCII spaces
}

// An empty text is not a number, so the dot in "f(x).y" is cut as an operator and not taken for a
// decimal point.
bool all_digits(std::string_view w) {
  if (w.empty()) return false;
  std::size_t byte = 0;
  while (byte < w.size()) {
    const char32_t c = detail::decode_at(w, byte);
    if (!(c >= '0' && c <= '9') && !(c >= 0x80 && Py_UNICODE_ISDIGIT(static_cast<Py_UCS4>(c)))) return false;
  }
  return true;
}

bool is_operation(char c) { return c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '.'; }

}  // namespace

bool is_name(std::string_view text) {
  if (text.empty()) return false;
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    const char f = text[0];
    if (!((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z') || f == '_')) return false;
    for (char c : text)
      if (!is_identifier_char(static_cast<unsigned char>(c))) return false;
    return true;
  }
  // surrogateescape turns malformed bytes into lone surrogates, which no identifier may contain,
  // so such text gives false instead of a decoding error.
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (s == nullptr) {
    PyErr_Clear();
    return false;
  }
  const int r = PyUnicode_IsIdentifier(s);
  Py_DECREF(s);
  return r == 1;
}

TermSplit split_terms(std::string_view s, const std::function<bool(std::string_view)>& is_function_name) {
  TermSplit out;
  auto& parts = out.parts;
  std::size_t start = 0;
  int depth = 0;
  bool in_string = false;
  char quote = 0;
  bool is_function = false;
  std::optional<std::string> function_name;
  auto text = [&](std::size_t from, std::size_t to) { return std::string(s.substr(from, to > from ? to - from : 0)); };

  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    detail::decode_at(s, i);  // i now after the character
    const bool last = i >= s.size();
    const char c = s[at];  // every character that matters here is ASCII
    if (!in_string && (c == '\'' || c == '"')) {
      in_string = true;
      quote = c;
      if (depth == 0) start = at;
      continue;
    }
    if (in_string) {
      // A quote after an odd number of backslashes is escaped and does not end the literal.
      // Literals are followed at every depth, so the quoted bracket in "f(')')" does not close the
      // call.
      if (c == quote && detail::backslashes_before(s, at) % 2 == 0) {
        in_string = false;
        if (depth == 0) {
          parts.push_back(text(start, at + 1));
          start = at + 1;
        }
      }
      continue;
    }
    if (c == '(') {
      if (depth == 0) {
        const std::string latest = text(start, at);
        const std::string* last_nonempty = nullptr;
        // Empty parts are still in the list here: two spaces in "abs  (x)" leave "abs" and an
        // empty part, which the search must step over.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
          if (!is_blank(*it)) {
            last_nonempty = &*it;
            break;
          }
        if (latest.empty() && last_nonempty != nullptr && is_name(*last_nonempty)) {
          std::vector<std::string> parts_copy = parts;
          while (!parts_copy.empty() && !is_name(parts_copy.back())) parts_copy.pop_back();
          std::string name = parts_copy.back();
          parts_copy.pop_back();
          if (is_keyword(name)) {
            parts.push_back(latest);
            start = at + 1;
            is_function = false;
          } else if (is_function_name && is_function_name(name)) {
            // The name leaves the list because the closing bracket puts it back in front of the
            // group: "abs (x)" ends as the single part "abs(x)".
            parts = std::move(parts_copy);
            is_function = true;
          } else {
            parts.push_back(latest);
            start = at + 1;
            is_function = false;
          }
          function_name = std::move(name);
        } else if (at == 0 || is_name(latest)) {
          // In "abs(x)" start is still at the "a", so the closing bracket yields the whole call
          // without a stored name. A group that opens the text also lands here and keeps its
          // brackets.
          is_function = true;
          function_name.reset();
        } else {
          // Moving start past the bracket strips a plain group: "2*(a+b)" gives "2", "*" and
          // "a+b".
          parts.push_back(latest);
          start = at + 1;
          is_function = false;
        }
      }
      ++depth;
    } else if (c == ')') {
      --depth;
      if (depth == 0) {
        std::string part = text(start, at);
        if (is_function) {
          part += ')';
          if (function_name) part = *function_name + part;
          is_function = false;
        }
        parts.push_back(std::move(part));
        start = at + 1;
      }
    } else if (c == '[' || c == '{') {
      if (depth == 0) {
        if (at > 0) parts.push_back(text(start, at));
        start = at;
      }
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
      if (depth == 0) {
        parts.push_back(text(start, at + 1));
        start = at + 1;
      }
    }
    if (depth > 0) continue;
    if (c == ' ' || c == '\n') {
      parts.push_back(text(start, at));
      start = at + 1;
    } else if (is_operation(c)) {
      // A dot after nothing but digits stays in the part, so "1.5" is one part while "a.b" becomes
      // three.
      if (c == '.' && all_digits(s.substr(start, at > start ? at - start : 0))) continue;
      parts.push_back(text(start, at));
      parts.emplace_back(1, c);
      start = at + 1;
    } else if (start <= at && s.substr(start, i - start) == "==") {
      parts.emplace_back("==");
      start = i;
    } else if (last) {
      parts.push_back(text(start, s.size()));
    }
  }
  out.unbalanced = depth > 0;
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  return out;
}

}  // namespace vx::formula
