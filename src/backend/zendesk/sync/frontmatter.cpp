/*
 * Splits an article text into a header record and a body, reads the header's fields with kind
 * checks, and writes the two back as one text. parse_frontmatter stores values as YAML gave them
 * and checks no kinds; a wrong kind surfaces as a ValueError when a typed accessor, or check,
 * reads the field. header_problem and header_zendesk_id take the raw text instead, for headers
 * that parsing rejects or takes for body text. All three find the header with the same steps: CRLF
 * to LF, strip, then the boundary pattern, so a change to one belongs in the others.
 */
#include "backend/zendesk/sync/frontmatter.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/sync/regex.hpp"
#include "backend/zendesk/sync/text.hpp"
#include "backend/zendesk/sync/yaml.hpp"

namespace vx::zendesk::sync {

namespace {

// Three or more dashes alone on a line, trailing space allowed: "---" and "-----" match, "--" and
// "--- x" do not. MultiLine lets ^ and $ hold at inner lines, which the search for the closing
// line needs.
const Regex& boundary() {
  static const Regex re("^-{3,}" + std::string(text::kSpaceClass) + "*$", Regex::MultiLine);
  return re;
}

// A header value as an error message shows it: shortened, so that a long
// list (or one that aliases repeat) does not flood the message.
std::string shown(const Value& v) { return utf8::shortened(py_repr(v), 80); }

std::optional<std::int64_t> optional_integer(const Value& v, std::string_view field) {
  if (v.is_none()) return std::nullopt;
  if (v.is_int()) return v.as_int();
  if (v.is_string()) {
    // A quoted id ("12345") is the same article as the bare one.
    std::string_view s = v.as_string();
    bool digits = !s.empty();
    // One leading sign is stepped over, so "-12" is tested from its second character; a lone "-"
    // leaves nothing after the sign and is refused, as is the empty string.
    std::size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (start == s.size()) digits = false;
    for (std::size_t i = start; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') digits = false;
    }
    if (digits && s.size() <= 19) return std::stoll(std::string(s));
  }
  throw ValueError(std::string(field) + ": expected an integer, got " + shown(v));
}

// Nothing is converted: a quoted "true", the number 1 and None are all errors.
bool flag(const Value& v, std::string_view field) {
  if (v.is_bool()) return v.as_bool();
  throw ValueError(std::string(field) + ": expected a boolean, got " + shown(v));
}

// repr and operator== walk this list and dereference what field_of returns without a null test, so
// each name here needs its branch there. check and dump_frontmatter name the fields themselves and
// have to be extended separately.
constexpr std::string_view kKnown[] = {"title",    "zendesk_id",        "category_id", "section_id",
                                       "draft",    "promoted",          "comments_disabled", "position",
                                       "labels",   "permission_group_id", "user_segment_id"};

// Null means "not a known field", which parse_frontmatter uses to send a key to extra. The pointer
// reaches into `fm` and is valid only as long as that record.
Value* field_of(ArticleFrontmatter& fm, std::string_view key) {
  if (key == "title") return &fm.title;
  if (key == "zendesk_id") return &fm.zendesk_id;
  if (key == "category_id") return &fm.category_id;
  if (key == "section_id") return &fm.section_id;
  if (key == "draft") return &fm.draft;
  if (key == "promoted") return &fm.promoted;
  if (key == "comments_disabled") return &fm.comments_disabled;
  if (key == "position") return &fm.position;
  if (key == "labels") return &fm.labels;
  if (key == "permission_group_id") return &fm.permission_group_id;
  if (key == "user_segment_id") return &fm.user_segment_id;
  return nullptr;
}

// The cast only reuses the lookup above; the result is const again, so nothing is written through
// it.
const Value* field_of(const ArticleFrontmatter& fm, std::string_view key) {
  return field_of(const_cast<ArticleFrontmatter&>(fm), key);
}

}  // namespace

// A title such as 2024, which YAML reads as a number, is refused rather than turned into text.
std::string ArticleFrontmatter::title_text() const {
  if (title.is_string()) return title.as_string();
  throw ValueError("title: expected text, got " + shown(title));
}
std::optional<std::int64_t> ArticleFrontmatter::zendesk_id_value() const {
  return optional_integer(zendesk_id, "zendesk_id");
}
std::optional<std::int64_t> ArticleFrontmatter::claimed_zendesk_id() const noexcept {
  try {
    return zendesk_id_value();
  } catch (const std::exception&) {
  }
  // Reached only when the strict read threw. Of the values it refuses, just floats get a second
  // chance; a list or a text like "12a" names no article.
  if (!zendesk_id.is_float()) return std::nullopt;
  // The range test below is a negated "within", so NaN, which fails every comparison, is turned
  // away too. 12.0 equals its floor and gives 12; 12.5 does not and gives nothing.
  const double d = zendesk_id.as_float();
  // Within the range where every whole double is exact and fits an id.
  if (!(d >= -9007199254740992.0 && d <= 9007199254740992.0) || d != std::floor(d)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}
std::optional<std::int64_t> ArticleFrontmatter::category_id_value() const {
  return optional_integer(category_id, "category_id");
}
std::optional<std::int64_t> ArticleFrontmatter::section_id_value() const {
  return optional_integer(section_id, "section_id");
}
std::optional<std::int64_t> ArticleFrontmatter::position_value() const { return optional_integer(position, "position"); }
std::optional<std::int64_t> ArticleFrontmatter::permission_group_id_value() const {
  return optional_integer(permission_group_id, "permission_group_id");
}
std::optional<std::int64_t> ArticleFrontmatter::user_segment_id_value() const {
  return optional_integer(user_segment_id, "user_segment_id");
}
bool ArticleFrontmatter::draft_flag() const { return flag(draft, "draft"); }
bool ArticleFrontmatter::promoted_flag() const { return flag(promoted, "promoted"); }
bool ArticleFrontmatter::comments_disabled_flag() const { return flag(comments_disabled, "comments_disabled"); }

// All or nothing: one item that is not text, as in [a, 2024], fails the whole list. Order and
// duplicates are kept.
std::vector<std::string> ArticleFrontmatter::label_names() const {
  if (!labels.is_list()) throw ValueError("labels: expected a list, got " + shown(labels));
  std::vector<std::string> out;
  for (const auto& item : labels.as_list().items) {
    if (!item.is_string()) throw ValueError("labels: expected text items, got " + shown(item));
    out.push_back(item.as_string());
  }
  return out;
}

// Only the throwing matters, so the results are dropped. The first field that fails, in this
// order, is the one reported.
void ArticleFrontmatter::check() const {
  (void)title_text();
  (void)zendesk_id_value();
  (void)category_id_value();
  (void)section_id_value();
  (void)draft_flag();
  (void)promoted_flag();
  (void)comments_disabled_flag();
  (void)position_value();
  (void)label_names();
  (void)permission_group_id_value();
  (void)user_segment_id_value();
}

std::string ArticleFrontmatter::repr() const {
  std::string out = "ArticleFrontmatter(";
  for (std::string_view key : kKnown) {
    out += std::string(key) + "=" + py_repr(*field_of(*this, key)) + ", ";
  }
  out += "extra=" + py_repr(extra) + ")";
  return out;
}

bool operator==(const ArticleFrontmatter& a, const ArticleFrontmatter& b) {
  for (std::string_view key : kKnown) {
    const Value& x = *field_of(a, key);
    const Value& y = *field_of(b, key);
    // Kinds must agree too: a quoted id is not the bare one.
    if (x.kind() != y.kind() || !(x == y)) return false;
  }
  // Extra keys are compared by Value's own equality, without the separate kind test used for the
  // known fields.
  return a.extra == b.extra;
}

std::pair<ArticleFrontmatter, std::string> parse_frontmatter(std::string_view raw) {
  // `normalised` owns the characters that `txt`, `header` and `body` point into, so it must stay
  // alive and unchanged until the return.
  std::string normalised = text::replace_all(raw, "\r\n", "\n");
  // Stripping first lets blank lines stand before the opening line, since match_prefix looks only
  // at the very start.
  std::string_view txt = text::strip(normalised);
  ArticleFrontmatter fm;
  auto first = boundary().match_prefix(txt);
  if (!first) return {fm, std::string(txt)};
  // Searching from the end of the first match keeps the opening line from being found again as the
  // closing one.
  auto second = boundary().search(txt, first->end);
  // An opening line without a closing one gives a default record and the whole text, dashes
  // included, as the body; header_problem tells this case apart.
  if (!second) return {fm, std::string(txt)};
  std::string_view header = txt.substr(first->end, second->begin - first->end);
  std::string_view body = txt.substr(second->end);
  // Errors in the header give the lines of the file.
  const std::string_view before(normalised.data(), static_cast<std::size_t>(header.data() - normalised.data()));
  const auto breaks = static_cast<std::size_t>(std::count_if(before.begin(), before.end(),
                                                             [](char c) { return c == '\n' || c == '\r'; }));
  Value meta = yaml::load(header, breaks + 1);
  // A header that loads as something other than a map, a list for instance, leaves the record at
  // its defaults.
  if (meta.is_map()) {
    for (const auto& [key, value] : meta.as_map()) {
      // A YAML key need not be text: a number used as a key is no known field and goes to extra
      // under its own kind.
      Value* field = key.is_string() ? field_of(fm, key.as_string()) : nullptr;
      if (field != nullptr) {
        *field = value;
      } else {
        fm.extra.as_map().set(key, value);
      }
    }
  }
  return {fm, std::string(text::strip(body))};
}

namespace {

// "key:" at the start of a line: a line of a header's top-level mapping.
bool key_line(std::string_view line) {
  // The name may hold letters, digits, "_" and, after its first character, "-", so the list item
  // "- a: b" is no key line. The cast is needed because isalnum is undefined for negative char
  // values.
  std::size_t i = 0;
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) != 0 || line[i] == '_' ||
                             (i > 0 && line[i] == '-'))) {
    ++i;
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // The colon must end the line or be followed by a space or tab: "title: x" and "title:" pass,
  // "title:x" does not.
  return i < line.size() && line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t');
}

// The lines of a header whose closing line is missing: from the opening
// line to the first empty line (which a written file has after its header).
std::string_view unclosed_header(std::string_view txt, std::size_t from) {
  // Steps over the line break the opening match may have stopped at; otherwise the first header
  // line would look empty and header_problem would never see a key.
  if (from < txt.size() && txt[from] == '\n') ++from;
  std::size_t end = txt.find("\n\n", from);
  return txt.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

// The value of a "zendesk_id:" line that YAML cannot read alone (a quote
// left open): the id when what follows the colon is a decimal number with
// a quote mark before or after it.
std::optional<std::int64_t> loose_id_value(std::string_view line) {
  // Relies on the line having a colon, which header_zendesk_id has checked before calling.
  std::string_view v = text::strip(line.substr(line.find(':') + 1));
  // At most one mark goes from each end: "123 with its closing quote missing gives 123, while a
  // lone quote leaves nothing and names no id. A sign is not accepted here.
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  if (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  v = text::strip(v);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return text::decimal_value(v);
}

}  // namespace

std::optional<std::string> header_problem(std::string_view raw) {
  std::string normalised = text::replace_all(raw, "\r\n", "\n");
  std::string_view txt = text::strip(normalised);
  auto first = boundary().match_prefix(txt);
  // No opening line, or a header properly closed: either way there is nothing to report.
  if (!first || boundary().search(txt, first->end)) return std::nullopt;
  std::string_view header = unclosed_header(txt, first->end);
  // Only the first line after the dashes decides. A body that begins with a "---" rule followed by
  // prose is ordinary text, not a broken header.
  if (!key_line(header.substr(0, header.find('\n')))) return std::nullopt;
  return std::string("the header has no closing '---' line");
}

std::optional<std::int64_t> header_zendesk_id(std::string_view raw) noexcept {
  try {
    // A file saved in another encoding still names its article: the id
    // line is ASCII whatever the bytes around it.
    std::string normalised = text::replace_all(utf8::decode_replace(raw), "\r\n", "\n");
    std::string_view txt = text::strip(normalised);
    auto first = boundary().match_prefix(txt);
    if (!first) return std::nullopt;
    auto second = boundary().search(txt, first->end);
    // Without its closing line the header runs to the first empty line.
    std::string_view header = second ? txt.substr(first->end, second->begin - first->end)
                                     : unclosed_header(txt, first->end);
    // Overwritten by each id line that is evaluated, so a later line with an unusable value also
    // clears an earlier number.
    std::optional<std::int64_t> found;
    // `at` moves past the line break each time; on the last line `end` is the header's size, `at`
    // becomes one more, and the loop ends.
    for (std::size_t at = 0; at <= header.size();) {
      std::size_t end = header.find('\n', at);
      if (end == std::string_view::npos) end = header.size();
      std::string_view line = header.substr(at, end - at);
      at = end + 1;
      // A key at the start of its line is a key of the top-level mapping.
      if (line.substr(0, 10) != "zendesk_id") continue;
      // 10 is the length of "zendesk_id". Requiring the colon next, after optional blanks, rejects
      // longer keys such as "zendesk_id_old".
      std::size_t colon = line.find_first_not_of(" \t", 10);
      if (colon == std::string_view::npos || line[colon] != ':') continue;
      try {
        // Loading this one line keeps a YAML error elsewhere in the header from hiding the id. The
        // inner try confines a failure to its line, so the scan goes on.
        Value meta = yaml::load(line);
        // Without a space after the colon, "zendesk_id:5" is plain text to YAML, not a map, and is
        // passed over.
        if (!meta.is_map()) continue;
        const Value* value = meta.as_map().find("zendesk_id");
        if (value == nullptr) continue;
        // A throwaway record, so that the value is judged by the very rule claimed_zendesk_id
        // applies to a parsed file.
        ArticleFrontmatter fm;
        fm.zendesk_id = *value;
        found = fm.claimed_zendesk_id();
      } catch (const std::exception&) {
        found = loose_id_value(line);  // a quote left open still names the number
      }
    }
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Known keys come out in this fixed order, whatever order they were read in, with the extra keys
// after them. Values are not checked here; a wrong kind is written back as it is.
std::string dump_frontmatter(const ArticleFrontmatter& fm, std::string_view body) {
  Value meta = Value::map();
  ValueMap& m = meta.as_map();
  // An empty title, a false comments_disabled and an empty label list are left out, which parsing
  // restores as the same defaults; draft and promoted are always written.
  if (fm.title.truthy()) m.set("title", fm.title);
  for (std::string_view key : {"zendesk_id", "category_id", "section_id"}) {
    const Value& v = *field_of(fm, key);
    if (!v.is_none()) m.set(std::string(key), v);
  }
  m.set("draft", fm.draft);
  m.set("promoted", fm.promoted);
  if (fm.comments_disabled.truthy()) m.set("comments_disabled", fm.comments_disabled);
  // Tested for None rather than truth, because position 0 is a real value that must not vanish.
  if (!fm.position.is_none()) m.set("position", fm.position);
  if (fm.labels.truthy()) m.set("labels", fm.labels);
  if (!fm.permission_group_id.is_none()) m.set("permission_group_id", fm.permission_group_id);
  if (!fm.user_segment_id.is_none()) m.set("user_segment_id", fm.user_segment_id);
  if (fm.extra.is_map()) {
    for (const auto& [key, value] : fm.extra.as_map()) m.set(key, value);
  }
  std::string header(text::strip(yaml::dump(meta)));
  std::string out = "---\n" + header + "\n---\n\n" + std::string(body) + "\n";
  // Trimming the assembled text gives exactly one final line break however the body ended. With an
  // empty body the blank line after the header goes as well.
  std::string trimmed(text::rstrip(out));
  trimmed += '\n';
  return trimmed;
}

}  // namespace vx::zendesk::sync
