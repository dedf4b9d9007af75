#pragma once
// JSON reading and writing with Python's json module's output, so the files
// we write are byte-identical to the ones the product always wrote.
//
// Reading keeps object order and keeps int, float and bool apart (integers
// beyond int64 become big integers; numbers with a fraction or exponent are
// floats). Writing produces what json.dumps produces for the same options.
#include <cstdint>
#include <filesystem>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/value.hpp"

namespace vx::json {

struct ParseOptions {
  bool allow_nan = true;  // NaN, Infinity, -Infinity as Python's json accepts
  // A budget for text from outside (an imported archive): a small file can
  // describe a tree that costs gigabytes, so the parse stops with
  // JSONBudgetError as soon as it would hold more values or nest deeper
  // than this. 0: no budget (the nesting guard of 1,000 levels still holds).
  std::uint64_t max_elements = 0;  // every value counts: scalars, arrays, objects
  int max_depth = 0;               // arrays and objects inside one another
};

struct WriteOptions {
  int indent = -1;            // -1: one line; 0+: newline and that many spaces per level
  bool ensure_ascii = true;   // non-ASCII as \uXXXX (surrogate pairs beyond U+FFFF)
  bool allow_nan = true;      // NaN/Infinity written as words; else ValueError
  bool sort_keys = false;
  // Python's defaults: ", " and ": " on one line; "," and ": " when indenting.
  std::string item_separator;  // empty: default for the indent
  std::string key_separator = ": ";
  // json.dumps refuses Decimal (TypeError); callers whose files hold
  // decimals as plain numbers turn this on to write str(Decimal) instead.
  bool decimal_as_number = false;
  // json.dumps(default=str): a value without a JSON form (date, Decimal,
  // set, bytes, ...) is written as its Python text instead of refused.
  bool default_str = false;
};

// Python's json.JSONDecodeError: the message reads
// "<msg>: line <lineno> column <colno> (char <pos>)", positions counted in
// characters as Python counts them.
class JSONDecodeError : public ValueError {
 public:
  JSONDecodeError(std::string msg, std::size_t pos, std::size_t lineno, std::size_t colno);
  [[nodiscard]] const char* kind() const noexcept override { return "JSONDecodeError"; }
  std::string msg;
  std::size_t pos;
  std::size_t lineno;
  std::size_t colno;
};

// A document over the ParseOptions budget, refused before it was built whole.
class JSONBudgetError : public ValueError {
 public:
  enum class Limit { Elements, Depth };
  JSONBudgetError(Limit which, const std::string& message) : ValueError(message), limit(which) {}
  [[nodiscard]] const char* kind() const noexcept override { return "JSONBudgetError"; }
  Limit limit;
};

// Throws vx::ValueError with Python's message form
// ("Expecting value: line 1 column 1 (char 0)").
[[nodiscard]] Value parse(std::string_view text, const ParseOptions& options = {});
// What parse() would make of a text, found without building it: whether
// it accepts the text (the same errors are thrown where it would not),
// what the document is, and for an object where each member's value lies,
// so a caller can read one member without building the rest.
struct DocumentShape {
  enum class Top : std::uint8_t { Scalar, Array, Object };
  struct Member {
    std::string key;         // decoded; a repeated key is noted each time
    std::size_t begin = 0;   // the value's first byte
    std::size_t end = 0;     // past its last byte
    char kind = '\0';        // its first byte: '[', '{', '"', a digit, ...
    std::size_t elements = 0;  // for an array: its items
    char first_kind = '\0';   // for an array: the first byte of its first item
  };
  Top top = Top::Scalar;
  std::vector<Member> members;  // of a top-level object, in order
};
[[nodiscard]] DocumentShape check(std::string_view text);

// Reads a text that parse() accepts piece by piece from a position inside
// it, building only what the caller asks for. What it reads it checks as
// parse() would; what it skips it only steps past, so the caller must know
// the text is sound (check()). On any other text it stays inside it.
//
//   json::Cursor c(text, member.begin);
//   std::string_view key;
//   if (c.enter('[')) while (c.next_element()) { if (c.enter('{')) while (c.next_member(key)) c.skip_value(); }
class Cursor {
 public:
  Cursor(std::string_view text, std::size_t at = 0);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The next byte that is not blank ('\0' at the end).
  [[nodiscard]] char peek();
  // At `open` ('[' or '{'): steps inside and is true; else false.
  bool enter(char open);
  // Inside an array: true before each item, false (and out of it) after the last.
  bool next_element();
  // Inside an object: true with the next member's key (the cursor at its
  // value), false (and out of it) after the last. The key is valid until
  // the cursor moves on.
  bool next_member(std::string_view& key);
  // The value here, built as parse() builds it.
  [[nodiscard]] Value read_value();
  void skip_value();
  [[nodiscard]] std::size_t offset() const;
  // Where the cursor is, to come back to: reset() returns to a mark taken
  // in the same container or an enclosing one, leaving the containers
  // entered since.
  struct Mark {
    std::size_t offset = 0;
    std::size_t depth = 0;
    bool first = false;
  };
  [[nodiscard]] Mark mark() const;
  void reset(const Mark& mark);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Value parse_file(const std::filesystem::path& path, const ParseOptions& options = {});

// Values without a JSON form (dates, bytes, objects, ...) throw vx::TypeError
// ("Object of type date is not JSON serializable"), as json.dumps does.
[[nodiscard]] std::string dump(const Value& v, const WriteOptions& options = {});

// Writes `text` to a temporary file in the same folder, then renames it over
// `path`, so a reader never sees a half-written file.
void write_file_atomic(const std::filesystem::path& path, std::string_view text);

}  // namespace vx::json
