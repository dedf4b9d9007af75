// links: vx_core
// JSON reader and writer: any bytes either parse or give the codec's error;
// what parses writes back to a text that parses to the same value. The
// checker that builds nothing accepts and refuses exactly what the parser
// does, with the same message; the members it notes and a cursor walking the
// text give back the parser's values.
#include <algorithm>
#include <cstdint>
#include <string>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_number_texts.hpp"
#include "backend/core/value_map.hpp"
#include "fuzz_common.hpp"

namespace {

// The value at the cursor, rebuilt through entering and stepping alone
// (read_value only for scalars), so every path of the cursor is walked.
vx::Value walk(vx::json::Cursor& c, int depth) {
  using vx::Value;
  if (depth < 40 && c.enter('[')) {
    Value list = Value::list();
    while (c.next_element()) {
      // Read whole, then again piece by piece from the same mark: the same value.
      const vx::json::Cursor::Mark mark = c.mark();
      const std::string read = vx::json::dump(c.read_value());
      // Passed over unread, it ends where the reading ended.
      const std::size_t after = c.offset();
      c.reset(mark);
      c.skip_value();
      VX_FUZZ_CHECK(c.offset() == after);
      c.reset(mark);
      Value item = walk(c, depth + 1);
      VX_FUZZ_CHECK(vx::json::dump(item) == read);
      list.as_list().items.push_back(std::move(item));
    }
    return list;
  }
  if (depth < 40 && c.enter('{')) {
    Value map = Value::map();
    std::string_view key;
    while (c.next_member(key)) {
      const std::string name(key);
      map.as_map().set(Value(name), walk(c, depth + 1));
    }
    return map;
  }
  return c.read_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx;
  if (size > 64 * 1024) return 0;
  const std::string_view text = fuzz::as_text(data, size);
  Value v;
  std::string parse_error;
  try {
    v = json::parse(text);
  } catch (const Error& e) {
    // The codec's refusals: ValueError for bad text, RecursionError for
    // nesting deeper than Python's json reads.
    parse_error = std::string(e.kind()) + ": " + e.what();
  }
  std::string check_error;
  json::DocumentShape shape;
  try {
    shape = json::check(text);
  } catch (const Error& e) {
    check_error = std::string(e.kind()) + ": " + e.what();
  }
  VX_FUZZ_CHECK(parse_error == check_error);
  if (!parse_error.empty()) {
    // A text that is not sound: the cursor may refuse it or pass over it
    // wrongly, but never reads past its end.
    json::Cursor c(text);
    try {
      std::string_view key;
      if (c.enter('{')) {
        while (c.next_member(key)) c.skip_value();
      } else if (c.enter('[')) {
        while (c.next_element()) c.skip_value();
      } else {
        c.skip_value();
      }
    } catch (const Error&) {
    }
    VX_FUZZ_CHECK(c.offset() <= text.size());
    return 0;
  }

  const std::string whole = json::dump(v);
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    const auto& member = shape.members[i];
    VX_FUZZ_CHECK(member.begin < member.end && member.end <= text.size());
    const Value at = json::parse(text.substr(member.begin, member.end - member.begin));
    // A member whose key comes again later is not the one the parser kept.
    const bool repeated = std::any_of(shape.members.begin() + static_cast<std::ptrdiff_t>(i) + 1, shape.members.end(),
                                      [&member](const auto& later) { return later.key == member.key; });
    if (!repeated) VX_FUZZ_CHECK(json::dump(at) == json::dump(*v.as_map().find(Value(member.key))));
  }
  {
    json::Cursor cursor(text);
    VX_FUZZ_CHECK(json::dump(walk(cursor, 0)) == whole);
  }
  {
    // Noting the numbers' texts changes nothing of the value, and each text
    // noted reads back as the number the tree holds.
    json::NumberTexts texts;
    const Value noted = json::parse_noting_numbers(text, texts);
    VX_FUZZ_CHECK(json::dump(noted) == whole);
    if (noted.is_map()) {
      for (const auto& [key, member] : noted.as_map()) {
        if (!key.is_string()) continue;
        const std::string_view written = texts.find(noted.as_map(), key.as_string());
        if (written.empty()) continue;
        VX_FUZZ_CHECK(json::dump(json::parse(written)) == json::dump(member));
      }
    }
  }
  // Compared through the written text: NaN never equals itself as a value.
  const std::string once = json::dump(v);
  const std::string twice = json::dump(json::parse(once));
  VX_FUZZ_CHECK(once == twice);
  json::WriteOptions pretty;
  pretty.indent = 2;
  pretty.ensure_ascii = false;
  pretty.sort_keys = true;
  const std::string sorted = json::dump(v, pretty);
  VX_FUZZ_CHECK(json::dump(json::parse(sorted), pretty) == sorted);
  return 0;
}
