/*
 * Reads one YAML document into a Value and writes a Value back as block-style YAML text. Reader
 * builds nodes recursively from libyaml's events; plain scalars get their type from the YAML 1.1
 * patterns and go to the construct functions. Anchors carry the depth and expanded size of what
 * they name, so aliases can be bounded without walking them. Emitter first finds the lists and
 * maps that occur more than once, then prints, with analyze choosing the quoting. Both directions
 * share resolve_plain: a string that would be read back as another type gets quotes.
 */
#include "backend/zendesk/sync/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <limits>
#include <unordered_map>
#include <vector>

#include "backend/core/base64.hpp"
#include "backend/core/big_int.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/zendesk/sync/text.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/sync/regex.hpp"

namespace vx::zendesk::sync::yaml {

namespace {

// Standard tags arrive in this long form, "!!int" as the prefix plus "int"; the code below works
// with the short name after it.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// The YAML 1.1 implicit resolvers, tried in this order on plain scalars.
struct Resolvers {
  // The patterns are matched against the whole scalar, so "yes" is a boolean and "yes please" a
  // string. Only the listed spellings count: "yEs" stays a string.
  Regex boolean{"yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"};
  // A decimal point is required and an exponent needs its sign: "1.5e+3" is a float, but "1e3" and
  // "1.5e3" are strings. The third form is base 60, as in "1:30.5".
  Regex floating{
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
      "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?:inf|Inf|INF)"
      "|\\.(?:nan|NaN|NAN)"};
  // A leading zero means octal, so "017" is an int while "08" fits no form and stays a string. The
  // last form is base 60, as in "1:30".
  Regex integer{
      "[-+]?0b[0-1_]+"
      "|[-+]?0[0-7_]+"
      "|[-+]?(?:0|[1-9][0-9_]*)"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+"};
  Regex merge{"<<"};
  // The empty last alternative makes an empty plain scalar null, such as the value after a bare
  // "key:".
  Regex null{"~|null|Null|NULL|"};
  // construct_timestamp reads the groups by number, so a group added in the middle would shift the
  // ones after it.
  Regex timestamp{
      "(?<year>[0-9][0-9][0-9][0-9])-(?<month>[0-9][0-9]?)-(?<day>[0-9][0-9]?)"
      "(?:(?:[Tt]|[ \\t]+)(?<hour>[0-9][0-9]?):(?<minute>[0-9][0-9]):(?<second>[0-9][0-9])"
      "(?:\\.(?<fraction>[0-9]*))?"
      "(?:[ \\t]*(?<tz>Z|(?<tz_sign>[-+])(?<tz_hour>[0-9][0-9]?)(?::(?<tz_minute>[0-9][0-9]))?))?)?"};
  // Decides whether a plain scalar is a timestamp at all. A date alone needs a two-digit month and
  // day: "2024-1-2" is a string, "2024-1-2 3:04:05" a timestamp.
  Regex timestamp_shape{
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
      "(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?"};
  Regex value{"="};
};

// The patterns are compiled on the first call and then shared by reading and writing.
const Resolvers& resolvers() {
  static const Resolvers r;
  return r;
}

// The tag a plain scalar resolves to ("str" when no resolver claims it).
std::string_view resolve_plain(std::string_view text) {
  // Serves both directions: it types a plain scalar that is read, and tells represent_scalar
  // whether a string can be written without quotes. A change to a pattern therefore changes what
  // is quoted as well.
  const auto& r = resolvers();
  if (r.boolean.full_match(text)) return "bool";
  if (r.floating.full_match(text)) return "float";
  if (r.integer.full_match(text)) return "int";
  if (r.merge.full_match(text)) return "merge";
  if (r.null.full_match(text)) return "null";
  if (r.timestamp_shape.full_match(text)) return "timestamp";
  if (r.value.full_match(text)) return "value";
  return "str";
}

// YAML 1.1 allows "_" inside numbers, so "1_000" means 1000.
std::string without_underscores(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  return s;
}

Value big_or_int(const BigInt& b) { return Value::from_big(b); }

// The sign comes off first, then the start of the rest picks the base. "0b" and "0x" have to be
// tested before the bare "0", or they would go to the octal branch, which refuses their letters.
// "-0x1F" gives -31 and "017" gives 15.
Value construct_int(std::string_view raw) {
  std::string value = without_underscores(raw);
  bool negative = false;
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
    negative = value[0] == '-';
    value.erase(0, 1);
  }
  auto parse_base = [&](std::string_view digits, unsigned base) {
    BigInt acc = BigInt::from_uint64(0);
    // Reached by "0x_", for example, which matches the int pattern but has no digits left once the
    // underscores are gone.
    if (digits.empty()) throw YAMLError("invalid literal for int() with base " + std::to_string(base) + ": ''");
    for (char c : digits) {
      unsigned d = 0;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else d = 99;
      // 99 marks a character that is no digit. It is above the bases used here, so this one test
      // refuses it together with digits too large for the base, such as 8 in octal.
      if (d >= base) {
        throw YAMLError("invalid literal for int() with base " + std::to_string(base) + ": '" + std::string(digits) +
                        "'");
      }
      acc = acc * BigInt::from_uint64(base) + BigInt::from_uint64(d);
    }
    return acc;
  };
  BigInt result = BigInt::from_uint64(0);
  if (value == "0") {
    result = BigInt::from_uint64(0);
  } else if (value.rfind("0b", 0) == 0) {
    result = parse_base(std::string_view(value).substr(2), 2);
  } else if (value.rfind("0x", 0) == 0) {
    result = parse_base(std::string_view(value).substr(2), 16);
  } else if (!value.empty() && value[0] == '0') {
    result = parse_base(std::string_view(value).substr(1), 8);
  } else if (value.find(':') != std::string::npos) {
    BigInt base = BigInt::from_uint64(1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = value.find(':', start);
      parts.push_back(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // Base 60, last part first: "1:30:15" gives 15 + 30 * 60 + 1 * 3600 = 5415.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      result = result + parse_base(*it, 10) * base;
      base = base * BigInt::from_uint64(60);
    }
  } else {
    result = parse_base(value, 10);
  }
  if (negative) result = BigInt::from_uint64(0) - result;
  return big_or_int(result);
}

Value construct_float(std::string_view raw) {
  std::string value = without_underscores(raw);
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  double sign = 1.0;
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
    if (value[0] == '-') sign = -1.0;
    value.erase(0, 1);
  }
  if (value == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (value == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (value.find(':') != std::string::npos) {
    std::vector<double> digits;
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = value.find(':', start);
      digits.push_back(std::stod(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start)));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    double base = 1.0;
    double result = 0.0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      result += *it * base;
      base *= 60;
    }
    return sign * result;
  }
  try {
    return sign * std::stod(value);
  } catch (const std::exception&) {
    throw YAMLError("could not convert string to float: '" + std::string(raw) + "'");
  }
}

Value construct_timestamp(std::string_view text) {
  // A value that came here through an explicit tag has not been matched against any pattern, so it
  // can fail at this point.
  auto m = resolvers().timestamp.full_match(text);
  if (!m) throw YAMLError("invalid timestamp: '" + std::string(text) + "'");
  auto num = [&](std::size_t g) { return std::stoi(std::string(m->group(g))); };
  // Groups: 1 year, 2 month, 3 day, 4 hour, 5 minute, 6 second, 7 fraction,
  // 8 tz, 9 tz_sign, 10 tz_hour, 11 tz_minute.
  Date date{num(1), static_cast<std::uint8_t>(num(2)), static_cast<std::uint8_t>(num(3))};
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) {
    throw YAMLError("day is out of range for month");
  }
  // Group 4 is the hour. Without a time part the value stays a date instead of becoming midnight
  // of that day.
  if (!m->has(4)) return date;
  DateTime dt;
  dt.date = date;
  dt.hour = static_cast<std::uint8_t>(num(4));
  dt.minute = static_cast<std::uint8_t>(num(5));
  dt.second = static_cast<std::uint8_t>(num(6));
  if (m->has(7) && !m->group(7).empty()) {
    // Six digits make microseconds: "5" is padded to "500000", and "1234567" is cut, not rounded,
    // to "123456".
    std::string fraction(m->group(7).substr(0, 6));
    while (fraction.size() < 6) fraction += '0';
    dt.microsecond = static_cast<std::uint32_t>(std::stoul(fraction));
  }
  // The sign is present only for a numeric offset, so "Z" goes to the branch below and gets offset
  // zero; with no zone text neither branch runs. "-05:30" gives -(5 * 60 + 30) = -330 minutes,
  // which is -19800000000 microseconds.
  if (m->has(9)) {
    std::int64_t minutes = num(10) * 60 + (m->has(11) ? num(11) : 0);
    if (m->group(9) == "-") minutes = -minutes;
    dt.offset = UtcOffset{minutes * 60 * 1000000};
  } else if (m->has(8)) {
    dt.offset = UtcOffset{0};
  }
  return dt;
}

// Lower case lets a tagged "!!bool yEs" through, although the plain pattern would not have taken
// it for a boolean.
Value construct_bool(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "no" || lower == "false" || lower == "off") return false;
  throw YAMLError("invalid boolean: '" + std::string(text) + "'");
}

[[noreturn]] void no_constructor(std::string_view tag) {
  throw YAMLError("could not determine a constructor for the tag '" + std::string(tag) + "'");
}

// `tag` is the short name from resolve_plain or standard(). A name without a branch here, such as
// "seq" put on a scalar, ends in the error, which shows the tag in its long form.
Value construct_scalar(std::string_view tag, std::string_view text) {
  if (tag == "str") return std::string(text);
  if (tag == "null") return Value();
  if (tag == "bool") return construct_bool(text);
  if (tag == "int") return construct_int(text);
  if (tag == "float") return construct_float(text);
  if (tag == "timestamp") return construct_timestamp(text);
  if (tag == "binary") {
    // Base64 text may be broken over several lines, so white space is taken out before decoding.
    std::string compact;
    for (char c : text) {
      if (c != '\n' && c != ' ' && c != '\r' && c != '\t') compact += c;
    }
    return Bytes{base64_decode(compact)};
  }
  no_constructor(std::string(kTagPrefix) + std::string(tag));
}

// One event is current at a time, in event_. next() frees it before fetching the following one, so
// no pointer into an event may be used after next(). An instance reads one document and is then
// done with.
class Reader {
 public:
  // libyaml keeps a pointer to `text` without copying it, so the text must outlive the reader.
  // `first_line` is the number to report for its first line, which lets errors count from the
  // start of a larger text.
  Reader(std::string_view text, std::size_t first_line) : first_line_(first_line) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  // An exception can leave an event behind, which has_event_ records.
  ~Reader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Accepts an empty stream, which gives the null Value, or a single document. node() leaves the
  // root's last event current, so the two calls after it move to the document's end and then past
  // it.
  Value document() {
    next();  // stream start
    next();
    if (event_.type == YAML_STREAM_END_EVENT) return Value();
    next();  // past the document start
    std::size_t height = 0;
    std::size_t size = 0;
    Value root = node(0, height, size);
    next();  // document end
    next();
    if (event_.type != YAML_STREAM_END_EVENT) {
      throw YAMLError("expected a single document in the stream\n" + mark_text(event_.start_mark) +
                      "\nbut found another document\n" + mark_text(event_.start_mark));
    }
    return root;
  }

 private:
  // A value holding a list or map `height` levels deep, and `size` values
  // once its aliases are expanded; an anchor still being built (an alias
  // inside itself) is deeper than any bound.
  struct Anchor {
    Value value;
    std::size_t height;
    std::size_t size;
  };
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  std::string mark_text(const yaml_mark_t& mark) const {
    return "  in \"<unicode string>\", line " + std::to_string(mark.line + first_line_) + ", column " +
           std::to_string(mark.column + 1);
  }

  // Values are built, copied, written and freed by recursion: a document
  // nested deeper than any header or configuration needs is refused where
  // the level beyond the bound starts.
  void check_nesting(std::size_t level, std::size_t height) const {
    // kUnbounded is tested by itself because adding a level to it would wrap round to a small
    // number. A collection that starts at level L is checked with height 1, an alias with the full
    // height of what it names.
    if (height == kUnbounded || level + height > MAX_NESTING) {
      throw YAMLError("nesting deeper than " + std::to_string(MAX_NESTING) + " levels\n" +
                      mark_text(event_.start_mark));
    }
  }

  // An alias shares its anchor's value, but whatever walks the document
  // (a check of its values, a message that shows one, a file written from
  // it) meets every copy: nine anchors each naming the one before nine
  // times stand for 9^9 values. The values the aliases stand for are
  // bounded all together, and the message names the key that holds the
  // alias, never its values.
  void count_aliased(std::size_t size) {
    aliased_ += size;
    if (aliased_ <= MAX_ALIASED_VALUES) return;
    std::string where;
    // Joins the open keys into a path: key "b" inside key "a" gives "a.b". Lists add nothing to
    // it.
    for (const auto& key : keys_) where += (where.empty() ? "" : ".") + key;
    throw YAMLError("aliases stand for more than " + std::to_string(MAX_ALIASED_VALUES) + " values" +
                    (where.empty() ? "" : " under '" + where + "'") + "\n" + mark_text(event_.start_mark));
  }

  void next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      // Cleared before the parse, so that after a failed parse the destructor does not free the
      // old event a second time.
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) throw YAMLError(parser_error());
    has_event_ = true;
  }

  // What libyaml was working on goes before the problem itself, each with its own place. Either
  // may be absent, and the fixed text covers the case of both.
  std::string parser_error() const {
    std::string out;
    if (parser_.context != nullptr) {
      out += parser_.context;
      out += "\n" + mark_text(parser_.context_mark);
    }
    if (parser_.problem != nullptr) {
      if (!out.empty()) out += "\n";
      out += parser_.problem;
      out += "\n" + mark_text(parser_.problem_mark);
    }
    if (out.empty()) out = "invalid YAML";
    return out;
  }

  // A null pointer may not be turned into a string_view directly, so a missing tag becomes an
  // empty one.
  static std::string_view tag_of(const unsigned char* tag) {
    return tag == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(tag));
  }

  // The short name of a standard tag; an empty view for no tag or "!".
  static std::string_view standard(std::string_view tag) {
    if (tag.empty() || tag == "!") return {};
    // A tag outside the standard prefix, such as "!thing", is refused here rather than read as if
    // it were absent.
    if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) no_constructor(tag);
    return tag.substr(kTagPrefix.size());
  }

  // For scalars only: they hold no collection and count as one value. A name used again replaces
  // the earlier anchor, so an alias refers to the latest one before it.
  void remember(const unsigned char* anchor, const Value& v) {
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = {v, 0, 1};
  }

  // Builds the node starting at the current event, `level` collections
  // deep, sets `height` to the levels of collections it holds and `size`
  // to the values it stands for; leaves the node's last event current.
  Value node(std::size_t level, std::size_t& height, std::size_t& size) {
    // These fit a scalar; the collection branches raise them as they read. "[1, 2, [3]]" ends with
    // height 2 and size 5, from two lists and three numbers.
    height = 0;
    size = 1;
    switch (event_.type) {
      case YAML_ALIAS_EVENT: {
        std::string name(reinterpret_cast<const char*>(event_.data.alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          throw YAMLError("found undefined alias '" + name + "'\n" + mark_text(event_.start_mark));
        }
        // An alias is checked as though its contents were written out here. Its height and size
        // are passed up too, so an anchor around it includes them.
        check_nesting(level, it->second.height);
        count_aliased(it->second.size);
        height = it->second.height;
        size = it->second.size;
        return it->second.value;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = event_.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        std::string_view tag = tag_of(s.tag);
        std::string_view name;
        // Only plain text gets a type from its looks: 12 is an int, but the same digits in quotes
        // are a string. The bare tag "!" makes a string of plain text as well.
        if (tag.empty()) {
          name = s.style == YAML_PLAIN_SCALAR_STYLE ? resolve_plain(text) : "str";
        } else if (tag == "!") {
          name = "str";
        } else {
          name = standard(tag);
        }
        // The mapping branch picks out a plain "<<" key before calling node(), so one that arrives
        // here stands somewhere else, as a list item or a value.
        if (name == "merge" || name == "value") no_constructor(std::string(kTagPrefix) + std::string(name));
        Value v = construct_scalar(name, text);
        remember(s.anchor, v);
        return v;
      }
      case YAML_SEQUENCE_START_EVENT: {
        std::string_view tag = standard(tag_of(event_.data.sequence_start.tag));
        const unsigned char* anchor = event_.data.sequence_start.anchor;
        // Copied, because the name belongs to the start event, which the first next() below frees.
        // The tag is a view into the same event and is used only before that point.
        std::string anchor_name = anchor != nullptr ? reinterpret_cast<const char*>(anchor) : "";
        bool pairs = tag == "omap" || tag == "pairs";
        if (!tag.empty() && tag != "seq" && !pairs) no_constructor(std::string(kTagPrefix) + std::string(tag));
        check_nesting(level, 1);
        Value list = Value::list();
        // Entered before the items are read, with a height that no level allows. An alias to this
        // list from inside it is then found and refused by check_nesting, instead of being called
        // undefined.
        if (!anchor_name.empty()) anchors_[anchor_name] = {list, kUnbounded, 0};
        height = 1;
        for (;;) {
          next();
          if (event_.type == YAML_SEQUENCE_END_EVENT) break;
          std::size_t item_height = 0;
          std::size_t item_size = 0;
          Value item = node(level + 1, item_height, item_size);
          // A list is one level deeper than its deepest item, and its size is 1 for itself plus
          // the sizes of its items.
          height = std::max(height, item_height + 1);
          size += item_size;
          // Each item has to be a map with one entry, as in "- a: 1", and becomes the tuple (a,
          // 1). The result stays a list, so order and repeated keys are kept.
          if (pairs) {
            if (!item.is_map() || item.as_map().size() != 1) {
              throw YAMLError("while constructing an ordered map\nexpected a single mapping item");
            }
            const auto& e = item.as_map().entries().front();
            item = Value::list({e.first, e.second}, SeqKind::Tuple);
          }
          list.as_list().items.push_back(std::move(item));
        }
        // The real height and size replace the placeholder only now, when the list is complete.
        if (!anchor_name.empty()) anchors_[anchor_name] = {list, height, size};
        return list;
      }
      case YAML_MAPPING_START_EVENT: {
        std::string_view tag = standard(tag_of(event_.data.mapping_start.tag));
        const unsigned char* anchor = event_.data.mapping_start.anchor;
        std::string anchor_name = anchor != nullptr ? reinterpret_cast<const char*>(anchor) : "";
        bool set = tag == "set";
        if (!tag.empty() && tag != "map" && !set) no_constructor(std::string(kTagPrefix) + std::string(tag));
        check_nesting(level, 1);
        // A YAML set is written as a map; here it becomes a list of kind Set that holds the keys,
        // and the values are dropped.
        Value map = set ? Value::list({}, SeqKind::Set) : Value::map();
        if (!anchor_name.empty()) anchors_[anchor_name] = {map, kUnbounded, 0};
        height = 1;
        // Kept apart until the end, because "<<" may stand anywhere among the keys and the map's
        // own entries have to win in each position.
        std::vector<ValueMap::Entry> own;
        std::vector<ValueMap::Entry> merged;
        for (;;) {
          next();
          if (event_.type == YAML_MAPPING_END_EVENT) break;
          // Only an untagged plain << merges; in quotes it is an ordinary string key. The event
          // itself is inspected, since node() would refuse a plain one.
          bool is_merge = event_.type == YAML_SCALAR_EVENT && event_.data.scalar.tag == nullptr &&
                          event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                          std::string_view(reinterpret_cast<const char*>(event_.data.scalar.value),
                                           event_.data.scalar.length) == "<<";
          std::size_t key_height = 0;
          std::size_t value_height = 0;
          std::size_t key_size = 0;
          std::size_t value_size = 0;
          Value key = is_merge ? Value() : node(level + 1, key_height, key_size);
          // On the stack only while the value is read, so that count_aliased can name the path. A
          // long key is shortened, and one that is no string shows as "?".
          keys_.push_back(key.is_string() ? utf8::shortened(key.as_string(), 40) : is_merge ? "<<" : "?");
          next();
          Value value = node(level + 1, value_height, value_size);
          keys_.pop_back();
          height = std::max({height, key_height + 1, value_height + 1});
          size += key_size + value_size;
          if (is_merge) {
            merge_into(merged, value);
            continue;
          }
          if (key.is_list() || key.is_map()) {
            throw YAMLError("while constructing a mapping\nfound unhashable key");
          }
          own.emplace_back(std::move(key), std::move(value));
        }
        if (!anchor_name.empty()) anchors_[anchor_name] = {map, height, size};
        if (set) {
          auto& items = map.as_list().items;
          for (auto& e : merged) items.push_back(e.first);
          for (auto& e : own) items.push_back(e.first);
          return map;
        }
        auto& m = map.as_map();
        // Merged entries go in first so that the map's own replace them: with a: 1 and b: 2 from
        // "<<" and an own b: 3, the map holds a: 1 and b: 3.
        for (auto& e : merged) m.set(e.first, e.second);
        for (auto& e : own) m.set(e.first, e.second);
        return map;
      }
      default:
        throw YAMLError("unexpected event in the YAML stream\n" + mark_text(event_.start_mark));
    }
  }

  // The entries a merge key brings in: later mappings of a list first, so
  // the earlier ones win, as the safe loader has it.
  static void merge_into(std::vector<ValueMap::Entry>& merged, const Value& value) {
    if (value.is_map()) {
      for (const auto& e : value.as_map()) merged.push_back(e);
      return;
    }
    if (value.is_list()) {
      const auto& items = value.as_list().items;
      // For "<<: [x, y]" the entries of y are added before those of x. The map is filled in that
      // order, so x has the last word on a key they share.
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!it->is_map()) {
          throw YAMLError("while constructing a mapping\nexpected a mapping for merging, but found " +
                          std::string(it->is_list() ? "sequence" : "scalar"));
        }
        for (const auto& e : it->as_map()) merged.push_back(e);
      }
      return;
    }
    throw YAMLError("while constructing a mapping\nexpected a mapping or list of mappings for merging, but found scalar");
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  // True exactly while event_ holds something that must be freed.
  bool has_event_ = false;
  std::size_t first_line_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::size_t aliased_ = 0;         // values the aliases read so far stand for
  std::vector<std::string> keys_;  // the keys of the maps being built, outermost first
};

// ---------------------------------------------------------------- writing

bool is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_end(char32_t c) { return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c); }

// Which styles a text allows. Double quotes need no flag, since they can hold any text through
// escapes.
struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_flow_plain = true;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
};

// One pass gathers the traits of the text, and the flags follow from them at the end. For some
// indicators the neighbours count: "a:b" and "a#b" may stand plain in a block, while "a: b" and "a
// #b" would be read as a key and as a comment.
Analysis analyze(const std::u32string& s) {
  Analysis a;
  if (s.empty()) {
    // Block plain stays allowed for the empty text, yet an empty string still gets quotes:
    // resolve_plain takes it for null, so represent_scalar clears plain_implicit.
    a.empty = true;
    a.allow_flow_plain = false;
    return a;
  }
  bool block_ind = false, flow_ind = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  auto starts = [&](std::u32string_view p) { return s.compare(0, p.size(), p) == 0; };
  // At the start of a line these would be read as document markers.
  if (starts(U"---") || starts(U"...")) block_ind = flow_ind = true;
  bool preceded_ws = true;
  bool followed_ws = s.size() == 1 || is_blank_or_end(s[1]);
  bool prev_space = false, prev_break = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t ch = s[i];
    if (i == 0) {
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(ch) != std::u32string_view::npos) flow_ind = block_ind = true;
      if (ch == U'?' || ch == U':') {
        flow_ind = true;
        if (followed_ws) block_ind = true;
      }
      if (ch == U'-' && followed_ws) flow_ind = block_ind = true;
    } else {
      if (std::u32string_view(U",?[]{}").find(ch) != std::u32string_view::npos) flow_ind = true;
      if (ch == U':') {
        flow_ind = true;
        if (followed_ws) block_ind = true;
      }
      if (ch == U'#' && preceded_ws) flow_ind = block_ind = true;
    }
    if (is_break(ch)) line_breaks = true;
    // A break other than LF in a quoted or plain scalar is read back folded
    // (U+0085 as a space): only its escape in double quotes keeps it.
    if (ch == 0x85 || ch == 0x2028 || ch == 0x2029) special = true;
    // A tab, CR or other control character is not printable in this sense, so text that holds one
    // ends up in double quotes.
    if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) {
      bool printable = (ch == 0x85 || (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) ||
                        (ch >= 0x10000 && ch < 0x10FFFF)) &&
                       ch != 0xFEFF;
      if (!printable) special = true;
    }
    if (ch == U' ') {
      if (i == 0) leading_space = true;
      if (i == s.size() - 1) trailing_space = true;
      if (prev_break) break_space = true;
      prev_space = true;
      prev_break = false;
    } else if (is_break(ch)) {
      if (i == 0) leading_break = true;
      if (i == s.size() - 1) trailing_break = true;
      if (prev_space) space_break = true;
      prev_space = false;
      prev_break = true;
    } else {
      prev_space = prev_break = false;
    }
    preceded_ws = is_blank_or_end(ch);
    // Looks two ahead because the value is for the next round, when i + 1 is the current
    // character. The end counts as blank, so the ":" in "a:" is an indicator.
    followed_ws = i + 2 >= s.size() || is_blank_or_end(s[i + 2]);
  }
  // White space at either end of a plain scalar is lost when it is read.
  if (leading_space || leading_break || trailing_space || trailing_break) a.allow_flow_plain = a.allow_block_plain = false;
  // Folding drops spaces next to a line break even inside single quotes, so "a\n b" can only be
  // kept by double quotes. The next line does the same for a space before the break.
  if (break_space) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  if (space_break || special) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  if (line_breaks) a.allow_flow_plain = a.allow_block_plain = false;
  if (flow_ind) a.allow_flow_plain = false;
  if (block_ind) a.allow_block_plain = false;
  a.multiline = line_breaks;
  return a;
}

// A scalar as the safe representer writes it: its text and whether a plain
// reading of that text gives back the same kind.
struct Scalar {
  std::string text;
  bool plain_implicit = true;
};

// Gives nothing for a kind that has no scalar form here; node() then throws, and simple_key()
// answers false.
std::optional<Scalar> represent_scalar(const Value& v) {
  switch (v.kind()) {
    case ValueKind::None:
      return Scalar{"null"};
    case ValueKind::Bool:
      return Scalar{v.as_bool() ? "true" : "false"};
    case ValueKind::Int:
    case ValueKind::BigInt:
      return Scalar{py_str(v)};
    case ValueKind::Float: {
      double d = v.as_float();
      // NaN is the one value that is unequal to itself.
      if (d != d) return Scalar{".nan"};
      if (d == std::numeric_limits<double>::infinity()) return Scalar{".inf"};
      if (d == -std::numeric_limits<double>::infinity()) return Scalar{"-.inf"};
      std::string text = py_float_repr(d);
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      // The float pattern asks for a decimal point, so "1e+20" would be read back as a string; it
      // is written as "1.0e+20".
      if (text.find('.') == std::string::npos && text.find('e') != std::string::npos) {
        text.replace(text.find('e'), 1, ".0e");
      }
      return Scalar{text};
    }
    case ValueKind::String: {
      const std::string& s = v.as_string();
      // The string "12" resolves to int and is marked as needing quotes, while "abc" resolves to
      // "str" and may stay plain.
      return Scalar{s, resolve_plain(s) == "str"};
    }
    case ValueKind::Date:
      return Scalar{py_str(v.as_date())};
    case ValueKind::DateTime:
      return Scalar{py_str(v.as_datetime())};
    default:
      return std::nullopt;
  }
}

// Kinds that can be compared share a rank, so true, 2 and 2.5 sort together. 0 stands for a key
// that is not sorted.
int rank_of(const Value& key) {
  if (key.is_string()) return 1;
  if (key.is_bool() || key.is_integer() || key.is_float()) return 2;
  if (key.is_date()) return 3;
  return 0;
}

// Keys in ascending order when they are all of one comparable kind; as
// given otherwise (the safe representer's sorted() then fails and keeps it).
std::vector<ValueMap::Entry> sorted_entries(const ValueMap& m) {
  std::vector<ValueMap::Entry> entries = m.entries();
  if (entries.size() < 2) return entries;
  int rank = rank_of(entries.front().first);
  for (const auto& e : entries) {
    // One key of another rank is enough to keep the given order for the whole map; it is never
    // sorted in part.
    if (rank_of(e.first) != rank || rank == 0) return entries;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ValueMap::Entry& a, const ValueMap::Entry& b) { return a.first < b.first; });
  return entries;
}

// Works in two passes over the same order: find_anchors names the shared lists and maps, then
// node() writes. column_, whitespace_ and indention_ describe the end of out_ and decide where
// spaces and line breaks go, so whatever appends to out_ has to keep them true. An instance serves
// one run.
class Emitter {
 public:
  std::string run(const Value& root) {
    find_anchors(root);
    node(root, true, false, false, false);
    // Ends the last line: once text stands on it indention_ is false, which makes this call write
    // a line break.
    write_indent_at(0, true);
    return out_;
  }

 private:
  static constexpr int kWidth = 80;
  static constexpr int kIndent = 2;

  // The first visit enters an empty name, the second gives a real one, "id001" and so on. A known
  // value is not entered again, so even one that holds itself ends the walk. This has to finish
  // before writing starts, because the "&" goes on the first occurrence, when the repeats have not
  // been met yet.
  void find_anchors(const Value& v) {
    const void* id = identity(v);
    if (id == nullptr) return;
    auto it = seen_.find(id);
    if (it != seen_.end()) {
      if (it->second.empty()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "id%03d", ++last_anchor_);
        it->second = buf;
      }
      return;
    }
    seen_[id] = "";
    if (v.is_list()) {
      for (const auto& item : v.as_list().items) find_anchors(item);
    } else {
      for (const auto& [k, val] : sorted_entries(v.as_map())) {
        find_anchors(k);
        find_anchors(val);
      }
    }
  }

  // Compares by address: only the very same list or map counts as shared, not two with equal
  // contents. Scalars give null and get no anchor.
  static const void* identity(const Value& v) {
    if (v.is_list()) return &v.as_list();
    if (v.is_map()) return &v.as_map();
    return nullptr;
  }

  // The column counts characters, not bytes, so text beyond ASCII does not wrap early. `data` must
  // not hold a line break, which only line_break() and write_breaks() account for.
  void write(std::string_view data) {
    out_.append(data);
    column_ += static_cast<int>(text::length(data));
  }

  // A space goes first only if one is needed and the output does not already end in white space.
  // indention_ survives only marks such as "-" and "?", which lets a nested collection begin on
  // the same line.
  void write_indicator(std::string_view indicator, bool need_whitespace, bool whitespace = false,
                       bool indention = false) {
    if (!whitespace_ && need_whitespace) write(" ");
    write(indicator);
    whitespace_ = whitespace;
    indention_ = indention_ && indention;
  }

  void line_break() {
    out_ += '\n';
    whitespace_ = true;
    indention_ = true;
    column_ = 0;
  }

  // Starts a new line unless the current one holds only indentation and marks and has not passed
  // `indent`. After a "-" in the first column the output is at column 1, so an inner list with
  // indent 2 gets one space and continues as "- - a".
  void write_indent_at(int indent, bool) {
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) line_break();
    if (column_ < indent) {
      whitespace_ = true;
      out_.append(static_cast<std::size_t>(indent - column_), ' ');
      column_ = indent;
    }
  }
  void write_indent() { write_indent_at(indent_ < 0 ? 0 : indent_, false); }

  // Each call needs a matching pop_indent. From the starting value of -1 a block collection goes
  // to 0, and a scalar, which passes `flow`, goes to 2 for its continuation lines.
  void increase_indent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0) indent_ = flow ? kIndent : 0;
    else if (!indentless) indent_ += kIndent;
  }
  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  [[nodiscard]] bool empty_collection(const Value& v) const {
    return (v.is_list() && v.as_list().items.empty()) || (v.is_map() && v.as_map().empty());
  }

  // Tells whether the key fits the "key: value" form. It has to be asked before the key is
  // written, since a shared key counts as an alias only once its anchor is out.
  bool simple_key(const Value& key) {
    const void* id = identity(key);
    std::size_t length = 0;
    if (id != nullptr) {
      const std::string& anchor = seen_[id];
      if (!anchor.empty() && emitted_.count(id) != 0) return true;  // an alias
      length += anchor.size();
      return length < 128 && empty_collection(key);
    }
    auto s = represent_scalar(key);
    if (!s) return false;
    std::u32string text = text::to_u32(s->text);
    Analysis a = analyze(text);
    length += text.size();
    // An empty key, one with a line break, or one of 128 characters or more takes the "? " form
    // instead.
    return length < 128 && !a.empty && !a.multiline;
  }

  // The flags describe the place of the value about to be written: block_sequence reads mapping_,
  // and scalar() reads simple_key_. Nested calls overwrite them, so they have to be read before
  // the first item is written.
  void node(const Value& v, bool root, bool sequence, bool mapping, bool simple_key_context) {
    root_ = root;
    sequence_ = sequence;
    mapping_ = mapping;
    simple_key_ = simple_key_context;
    if (const void* id = identity(v)) {
      const std::string& anchor = seen_[id];
      if (!anchor.empty()) {
        // The first time a shared value is written in full after "&id001", later only as "*id001".
        // It is marked as written before its contents, so a value inside itself comes out as an
        // alias.
        if (emitted_.count(id) != 0) {
          write_indicator("*" + anchor, true);
          return;
        }
        emitted_.insert(id);
        write_indicator("&" + anchor, true);
      }
      if (flow_level_ > 0 || empty_collection(v)) {
        write_indicator(v.is_list() ? "[" : "{", true, true);
        write_indicator(v.is_list() ? "]" : "}", false);
        return;
      }
      if (v.is_list()) {
        block_sequence(v);
      } else {
        block_mapping(v);
      }
      return;
    }
    auto s = represent_scalar(v);
    if (!s) throw TypeError("cannot represent an object: " + py_repr(v));
    // Continuation lines of a wrapped scalar are indented two more than the collection around it.
    increase_indent(true, false);
    scalar(*s);
    pop_indent();
  }

  void block_sequence(const Value& v) {
    // A list that is the value of a simple key stays at the key's indent, so "- a" stands right
    // below "key:". After "? " indention_ is still true, and the list is indented.
    bool indentless = mapping_ && !indention_;
    increase_indent(false, indentless);
    for (const auto& item : v.as_list().items) {
      write_indent();
      write_indicator("-", true, false, true);
      node(item, false, true, false, false);
    }
    pop_indent();
  }

  void block_mapping(const Value& v) {
    increase_indent(false, false);
    for (const auto& [key, value] : sorted_entries(v.as_map())) {
      write_indent();
      if (simple_key(key)) {
        node(key, false, false, true, true);
        write_indicator(":", false);
        node(value, false, false, true, false);
      } else {
        // The long form: "?" and the key, then ":" and the value on a line of their own.
        write_indicator("?", true, false, true);
        node(key, false, false, true, false);
        write_indent();
        write_indicator(":", true, false, true);
        node(value, false, false, true, false);
      }
    }
    pop_indent();
  }

  // Takes the first style that gives the text back. "abc" stays plain, the string "yes" gets
  // single quotes because it would be read as a boolean, and text with a tab needs double quotes.
  void scalar(const Scalar& s) {
    std::u32string text = text::to_u32(s.text);
    Analysis a = analyze(text);
    // A simple key has to stay on one line, so its text is not wrapped.
    bool split = !simple_key_;
    if (s.plain_implicit && !(simple_key_ && (a.empty || a.multiline)) &&
        ((flow_level_ > 0 && a.allow_flow_plain) || (flow_level_ == 0 && a.allow_block_plain))) {
      write_plain(text, split);
    } else if (a.allow_single_quoted && !(simple_key_ && a.multiline)) {
      write_single_quoted(text, split);
    } else {
      write_double_quoted(text, split);
    }
  }

  void write_u32(const std::u32string& text, std::size_t start, std::size_t end) {
    if (start >= end) return;
    write(text::from_u32(std::u32string_view(text).substr(start, end - start)));
  }

  // A single line break in a quoted scalar is read back as a space, so a run that starts with LF
  // gets one break more: "a\nb" is written with two, "a\n\nb" with three.
  void write_breaks(const std::u32string& text, std::size_t start, std::size_t end) {
    if (text[start] == U'\n') line_break();
    for (std::size_t i = start; i < end; ++i) {
      if (text[i] == U'\n') {
        line_break();
      } else {
        out_ += text::from_u32(std::u32string_view(&text[i], 1));
        whitespace_ = indention_ = true;
        column_ = 0;
      }
    }
  }

  // Goes through the text in runs, with `start` at the beginning of the current run, and writes a
  // run when a character of another sort ends it. The loop takes one step beyond the last
  // character so that the final run is written too.
  void write_plain(const std::u32string& text, bool split) {
    if (text.empty()) return;
    if (!whitespace_) write(" ");
    whitespace_ = indention_ = false;
    bool spaces = false, breaks = false;
    std::size_t start = 0, end = 0;
    while (end <= text.size()) {
      char32_t ch = end < text.size() ? text[end] : 0;
      bool at_end = end == text.size();
      if (spaces) {
        if (at_end || ch != U' ') {
          // Past the width a single space becomes a line break, which is read back as one space.
          // Longer runs are written as they are, since folding would shrink them. The test follows
          // the word, so a line can run over 80.
          if (start + 1 == end && column_ > kWidth && split) {
            write_indent();
            whitespace_ = indention_ = false;
          } else {
            write_u32(text, start, end);
          }
          start = end;
        }
      } else if (breaks) {
        if (at_end || !is_break(ch)) {
          write_breaks(text, start, end);
          write_indent();
          whitespace_ = indention_ = false;
          start = end;
        }
      } else if (at_end || ch == U' ' || is_break(ch)) {
        write_u32(text, start, end);
        start = end;
      }
      if (!at_end) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
      ++end;
    }
  }

  void write_single_quoted(const std::u32string& text, bool split) {
    write_indicator("'", true);
    bool spaces = false, breaks = false;
    std::size_t start = 0, end = 0;
    while (end <= text.size()) {
      bool at_end = end == text.size();
      char32_t ch = at_end ? 0 : text[end];
      if (spaces) {
        if (at_end || ch != U' ') {
          // A space at the very start or end of the text is never turned into a break.
          if (start + 1 == end && column_ > kWidth && split && start != 0 && end != text.size()) {
            write_indent();
          } else {
            write_u32(text, start, end);
          }
          start = end;
        }
      } else if (breaks) {
        if (at_end || !is_break(ch)) {
          write_breaks(text, start, end);
          write_indent();
          start = end;
        }
      } else if (at_end || ch == U' ' || is_break(ch) || ch == U'\'') {
        if (start < end) {
          write_u32(text, start, end);
          start = end;
        }
      }
      if (ch == U'\'' && !at_end) {
        // A quote is doubled, and `start` then moves past it so that the next run does not write
        // it again. The text 'a comes out as '''a'.
        write("''");
        start = end + 1;
      }
      if (!at_end) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
      ++end;
    }
    write_indicator("'", false);
  }

  static std::string escape(char32_t ch) {
    switch (ch) {
      case 0: return "\\0";
      case 0x07: return "\\a";
      case 0x08: return "\\b";
      case 0x09: return "\\t";
      case 0x0A: return "\\n";
      case 0x0B: return "\\v";
      case 0x0C: return "\\f";
      case 0x0D: return "\\r";
      case 0x1B: return "\\e";
      case U'"': return "\\\"";
      case U'\\': return "\\\\";
      case 0x85: return "\\N";
      case 0xA0: return "\\_";
      case 0x2028: return "\\L";
      case 0x2029: return "\\P";
      default: break;
    }
    char buf[16];
    if (ch <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
    else if (ch <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
    else std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(ch));
    return buf;
  }

  // Characters beyond U+FFFF are written as they are: the headers are
  // UTF-8 files, and escaping them would only make them unreadable.
  static bool needs_escape(char32_t ch) {
    // The quote, the backslash, U+2028 and U+FEFF lie inside ranges that the tests below let
    // through, so they have to be picked out first.
    if (ch == U'"' || ch == U'\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 || ch == 0xFEFF) return true;
    if (ch >= 0x20 && ch <= 0x7E) return false;
    if ((ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) || (ch >= 0x10000 && ch <= 0x10FFFF)) {
      return false;
    }
    return true;
  }

  // Ordinary characters collect between `start` and `end` and are written together when an escape,
  // a wrap or the end of the text comes.
  void write_double_quoted(const std::u32string& text, bool split) {
    write_indicator("\"", true);
    std::size_t start = 0, end = 0;
    while (end <= text.size()) {
      bool at_end = end == text.size();
      char32_t ch = at_end ? 0 : text[end];
      if (at_end || needs_escape(ch)) {
        if (start < end) {
          write_u32(text, start, end);
          start = end;
        }
        if (!at_end) {
          write(escape(ch));
          start = end + 1;
        }
      }
      // Wraps at a space or right after an escape, once the column plus the text not yet written
      // passes 80. The bound on end + 1 also keeps text[start] below inside the text.
      if (end > 0 && end + 1 < text.size() && (ch == U' ' || start >= end) &&
          column_ + static_cast<int>(end - start) > kWidth && split) {
        std::string data = text::from_u32(std::u32string_view(text).substr(start, end > start ? end - start : 0));
        // A backslash at the end of a line joins it to the next without adding a space.
        data += "\\";
        if (start < end) start = end;
        write(data);
        write_indent();
        whitespace_ = indention_ = false;
        // White space at the start of a continued line is dropped on reading; the backslash keeps
        // this space.
        if (text[start] == U' ') write("\\");
      }
      ++end;
    }
    write_indicator("\"", false);
  }

  std::string out_;
  // -1 means that no collection has been opened yet.
  int indent_ = -1;
  std::vector<int> indents_;
  int column_ = 0;
  // This flag and the next start as true because empty output counts as the start of a line.
  bool whitespace_ = true;
  bool indention_ = true;
  int flow_level_ = 0;
  bool root_ = false, sequence_ = false, mapping_ = false, simple_key_ = false;
  // The anchor name of each list or map met, empty while it has been met only once. Keys are
  // addresses, so the value must not change during the run.
  std::map<const void*, std::string> seen_;
  std::set<const void*> emitted_;
  int last_anchor_ = 0;
};

}  // namespace

Value load(std::string_view text, std::size_t first_line) {
  // The reader lives only for this call, so `text` has to last no longer than that.
  Reader reader(text, first_line);
  return reader.document();
}

std::string dump(const Value& value) {
  // A new Emitter for each call, because output, anchors and column are not reset between runs.
  Emitter e;
  return e.run(value);
}

}  // namespace vx::zendesk::sync::yaml
