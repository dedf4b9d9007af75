#pragma once
// What the evaluator learns from a piece of formula text alone: its stripped
// form, a constant or number it stands for, how a bracketed literal is cut,
// a text literal's content and the part list. Computed once per distinct
// text and shared by every evaluation in the process; the caller holds the
// GIL.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/formula/evaluation.hpp"

namespace vx::formula {

// Python objects live in these types; pybind11 keeps its own types hidden.
#pragma GCC visibility push(hidden)

// [a, b] or (a, b): the element texts between depth-zero commas.
struct BracketLiteral {
  bool is_tuple = false;
  bool comprehension = false;
  bool closed_early = false;  // the opening bracket closes before the end
  std::string inner;
  PartList elements;
  bool first_blank = false;  // the first element is white space only ("(x)" is x itself otherwise)
  bool last_blank = false;   // a trailing comma: the last element is white space only
};

// The text as a link of an index lookup, "[...]" after a value: the index,
// or the bounds of a slice (blank bounds flagged).
struct IndexLink {
  bool slice = false;
  PartList pieces;  // the index, or every bound between colons
  std::vector<char> blank;
};

// {...}
struct BraceLiteral {
  enum class Kind { Empty, DictComprehension, SetComprehension, Dict, Set };
  Kind kind = Kind::Empty;
  bool closed_early = false;
  std::string inner;  // stripped
  // Dict items in order: key and value texts, or a malformed item's finding.
  struct Item {
    Part key;
    Part value;
    std::string malformed;  // non-empty: the finding that stops the literal here
  };
  std::vector<Item> items;
  PartList elements;  // sets
};

struct TermInfo {
  std::string stripped;
  // Constants and numbers.
  py::object literal;  // null when the text is none of them
  py::object literal_type;
  bool field_reference = false;  // "[...]"
  // A field reference kept in the shared cache has a key of its own, by
  // which a record bound to its chunk's layout finds the field's slot
  // (0: none; the field is then found by name).
  std::uint32_t field_key = 0;
  // Likewise a kept text that is not a literal has a key by which the
  // variables bind the name it reads (its stripped form; see
  // FormulaVariables::find). 0: none.
  std::uint32_t name_key = 0;
  std::unique_ptr<BracketLiteral> bracket;
  std::unique_ptr<BraceLiteral> brace;
  // Text literal.
  bool text_literal = false;
  py::object text_value;  // the unescaped content
  bool has_placeholder = false;
  // The part list (computed for every text; only used when nothing else
  // applies), and how it is evaluated.
  PartList parts;
  PartsPlanPtr plan;
  bool unbalanced = false;
  std::unique_ptr<IndexLink> index_link;  // when the text itself is "[...]
  // The call hook's slots (see EvaluationHooks), one per call text this
  // analysis stands for: the text's single part, and the text itself as a
  // link of a member chain.
  mutable std::unique_ptr<CallSiteCache> call_site;
  mutable std::unique_ptr<CallSiteCache> link_call_site;
};

// The analysis of `text`: the shared one, or one owned by `holder` when the
// text is too long to keep or the cache is full.
[[nodiscard]] const TermInfo& term_info(std::string_view text, std::unique_ptr<TermInfo>& holder, bool& shared);

// Forgets every analysis (function names changed). Analyses handed out stay
// valid: they are never freed.
void reset_term_cache();

// Python's str.strip(): every Unicode whitespace character at both ends.
[[nodiscard]] std::string_view strip_text(std::string_view s);

// Escapes of plain string literals: \\ \' \" \n \t \r \b \f \v \0 \a; every
// other backslash stays as written.
[[nodiscard]] std::string unescape_string_literal(std::string_view s);

// True when "[" + s + "]" parses as Python as one list comprehension.
[[nodiscard]] bool is_valid_list_comprehension(std::string_view s);

#pragma GCC visibility pop

}  // namespace vx::formula
