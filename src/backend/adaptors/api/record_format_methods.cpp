/*
 * Turns one record, a map of field names to values, into the payload shape a format method asks
 * for: the record itself, a list with one JSON value per field, a JSON value built from a custom
 * template, or an XML string. The two template formats share one path: fill_template replaces
 * placeholders through a lookup that each format supplies, and the resulting text is then parsed
 * as JSON. Inserted texts are escaped as the inside of a JSON string, so the template has to bring
 * its own quotes. The XML format builds a libxml2 tree and writes it out. The schema and union
 * functions at the end describe the stored settings of each format.
 */
#include "backend/adaptors/api/record_format_methods.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"

namespace vx::adaptors::api {
namespace {

// --- filling placeholders ---------------------------------------------------

// Appends `text` as the inside of a JSON string, as json.dumps writes it
// with ensure_ascii: quotes, backslashes and control characters escaped,
// everything outside printable ASCII as \u escapes (surrogate pairs past
// U+FFFF). False when `text` is not UTF-8 (nothing appended then).
bool append_json_body_fast(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Each failure below cuts `out` back to this length, which drops what this call appended and
  // leaves what the caller had there before.
  const std::size_t start = out.size();
  // Writes exactly four hex digits, so `c` must fit in 16 bits; larger code points are split into
  // two halves before they get here.
  auto put_u = [&](std::uint32_t c) {
    char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
    out.append(buf, 6);
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    // Plain printable ASCII is copied in whole stretches instead of byte by byte. A stretch ends
    // at a quote, a backslash, a control character, DEL or a byte of 0x80 and above.
    while (run < n) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    if (run == n) break;
    i = run;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: put_u(c); break;
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence.
    int len = 0;
    std::uint32_t cp = 0;
    // The lead byte gives the length and the top bits of the code point. 0xC0 and 0xC1 could only
    // start overlong forms, 0xF5 and above would pass U+10FFFF, and 0x80 to 0xBF cannot start a
    // sequence, so they all fall through to the failure branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      out.resize(start);
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop would read past it.
    if (i + static_cast<std::size_t>(len) > n) {
      out.resize(start);
      return false;
    }
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) {
        out.resize(start);
        return false;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, code points past U+10FFFF and encoded surrogates. E0 80 80, for
    // example, has well-formed bytes but yields 0, which is below 0x800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.resize(start);
      return false;
    }
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
      // ten bits give 0xD83D and lower ten bits 0xDE00.
      cp -= 0x10000;
      put_u(0xD800 + (cp >> 10));
      put_u(0xDC00 + (cp & 0x3FF));
    } else {
      put_u(cp);
    }
    i += static_cast<std::size_t>(len);
  }
  return true;
}

void append_json_body(std::string& out, std::string_view text) {
  if (append_json_body_fast(out, text)) return;
  // Not UTF-8: whatever the JSON writer makes of it.
  const std::string quoted = json::dump(Value(std::string(text)));
  // The writer returns a quoted string; its first and last characters are dropped because the
  // template supplies the quotes.
  out.append(quoted, 1, quoted.size() - 2);
}

std::string json_body(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_body(out, text);
  return out;
}

// The variables of one filling: TRUE, FALSE and NONE always, in place of
// given variables of those names; the caller's own after them.
template <class Lookup>
const Value* find_variable(std::string_view name, const Lookup& lookup) {
  // Static, because callers receive a pointer and use it after this function has returned.
  static const Value kTrue(true);
  static const Value kFalse(false);
  static const Value kNone;
  if (name.size() == 4 && name == "TRUE") return &kTrue;
  if (name.size() == 5 && name == "FALSE") return &kFalse;
  if (name.size() == 4 && name == "NONE") return &kNone;
  return lookup(name);
}

// Appends one value in the middle of a template. Only texts are JSON-escaped; None adds nothing,
// so "a<x>b" with x as None becomes "ab".
void append_inserted(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::String: append_json_body(out, v.as_string()); break;
    case ValueKind::None: break;
    case ValueKind::Int: {
      // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars cannot
      // run out of room.
      char buf[24];
      const auto end = std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr;
      out.append(buf, static_cast<std::size_t>(end - buf));
      break;
    }
    case ValueKind::Bytes: {
      const std::string& data = v.as_bytes().data;
      // bytes.decode("utf-8"), strictly.
      std::string probe;
      // Only the verdict on the encoding is used: the escaped copy in `probe` is dropped, and the
      // bytes themselves go in as they are.
      if (!append_json_body_fast(probe, data)) throw ValueError("'utf-8' codec can't decode the inserted bytes");
      out += data;
      break;
    }
    default: out += record_value_text(v); break;
  }
}

// A filled template: the text, or, for a template that is one placeholder
// of a variable, that variable's value (a text escaped).
struct Filled {
  // Says which of the two members below holds the result; callers must check it before reading
  // either.
  bool whole = false;
  Value value;       // when whole
  std::string text;  // otherwise
};

// Fills the `<name>` placeholders of `tmpl` that name a variable, reading
// only the template: inserted values are never scanned. A placeholder is
// `<` name `>` with no angle bracket inside the name.
template <class Lookup>
Filled fill_template(std::string_view tmpl, const Lookup& lookup) {
  Filled result;
  // A template that is nothing but one known placeholder keeps the kind of its value, so the
  // caller can tell an integer or None from text. An unknown name falls through to the scan below,
  // which leaves the template as it is.
  if (tmpl.size() >= 2 && tmpl.front() == '<' && tmpl.back() == '>') {
    const std::string_view name = tmpl.substr(1, tmpl.size() - 2);
    // An angle bracket inside means more than one placeholder: "<a>,<b>" also starts with "<" and
    // ends with ">", but its inner part is "a>,<b".
    if (name.find_first_of("<>") == std::string_view::npos) {
      if (const Value* v = find_variable(name, lookup)) {
        result.whole = true;
        result.value = v->is_string() ? Value(json_body(v->as_string())) : *v;
        return result;
      }
    }
  }
  std::string& out = result.text;
  out.reserve(tmpl.size() + tmpl.size() / 2);
  // Everything in the template before `copied` has been dealt with. Text is copied only when a
  // placeholder is replaced or at the end, so unknown placeholders stay in the output untouched.
  std::size_t copied = 0;
  std::size_t at = tmpl.find('<');
  while (at != std::string_view::npos) {
    const std::size_t close = tmpl.find('>', at + 1);
    if (close == std::string_view::npos) break;
    // The last '<' before the '>' opens the candidate.
    const std::size_t open = tmpl.rfind('<', close);
    const std::string_view name = tmpl.substr(open + 1, close - open - 1);
    if (const Value* v = find_variable(name, lookup)) {
      out.append(tmpl.data() + copied, open - copied);
      append_inserted(out, *v);
      copied = close + 1;
    }
    // The search moves on in the template, not in `out`, which is why a value containing "<name>"
    // is not filled in turn.
    at = tmpl.find('<', close + 1);
  }
  out.append(tmpl.data() + copied, tmpl.size() - copied);
  return result;
}

// Names a value's kind as Python's type() would, for error messages. Both integer kinds are "int",
// since Python has only one.
std::string python_type_name(const Value& v) {
  switch (v.kind()) {
    case ValueKind::None: return "NoneType";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int:
    case ValueKind::BigInt: return "int";
    case ValueKind::Float: return "float";
    case ValueKind::Decimal: return "Decimal";
    case ValueKind::Date: return "date";
    case ValueKind::Time: return "time";
    case ValueKind::DateTime: return "datetime";
    case ValueKind::Duration: return "timedelta";
    case ValueKind::List: return "list";
    case ValueKind::Map: return "dict";
    default: return value_kind_name(v.kind());
  }
}

// json.loads of a whole-placeholder value: texts and bytes are parsed,
// anything else is refused as the JSON reader refuses it.
Value parse_whole(const Value& v) {
  if (v.is_string()) return json::parse(v.as_string());
  if (v.is_bytes()) return json::parse(v.as_bytes().data);
  throw TypeError("the JSON object must be str, bytes or bytearray, not " + python_type_name(v));
}

// Returns a reference into `record_data`, which must therefore outlive its use. Throws TypeError
// for anything but a map.
const ValueMap& record_map(const Value& record_data) {
  if (!record_data.is_map()) throw TypeError("record data must be a mapping, not " + python_type_name(record_data));
  return record_data.as_map();
}

// --- XML ----------------------------------------------------------------------

struct XmlNodeDeleter {
  // xmlFreeNode frees the node's children too, so holding the outermost node is enough to release
  // a whole tree.
  void operator()(xmlNode* n) const { xmlFreeNode(n); }
};
struct XmlBufferDeleter {
  void operator()(xmlBuffer* b) const { xmlBufferFree(b); }
};

// Creates an unattached element that the caller owns and must free or add to a tree. Throws
// ValueError for a name XML does not allow, such as an empty one, one with a space, or one with a
// colon, which an NCName excludes.
xmlNodePtr new_element(const std::string& name) {
  // libxml2 reads the name only up to the first NUL, so a name with a NUL inside could pass as its
  // valid first part; the search over the whole string catches that.
  if (xmlValidateNCName(reinterpret_cast<const xmlChar*>(name.c_str()), 0) != 0 ||
      name.find('\0') != std::string::npos) {
    throw ValueError("Invalid tag name " + py_repr(Value(name)));
  }
  xmlNodePtr node = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>(name.c_str()));
  if (node == nullptr) throw RuntimeError("Could not create an XML element");
  return node;
}

// Characters XML 1.0 can carry: tab, line feed, carriage return and
// everything from the space on, less the surrogates and U+FFFE/U+FFFF.
bool xml_compatible(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      // NUL is refused here as well, along with the other control characters below the space.
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++p;
      continue;
    }
    int len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Compares the remaining distance rather than forming a pointer past the end of the text.
    if (end - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || (len == 3 && cp < 0x800) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    p += len;
  }
  return true;
}

}  // namespace

// --- the text form of a value ----------------------------------------------------

std::string record_value_text(const Value& v) {
  // A text is returned as it stands, without quotes; other kinds get their Python str() form.
  if (v.is_string()) return v.as_string();
  return py_str(v);
}

// --- the kinds ----------------------------------------------------------------------

Value RecordFormatMethod::apply(const ValueMap& record_data) const {
  // Wraps a copy of the map in a Value, so the caller's map is not shared with the result, and
  // hands it to the overload that does the work.
  return apply(Value(std::make_shared<ValueMap>(record_data)));
}

std::string_view FieldValueDictFormat::description() const noexcept {
  return "The record will be formatted as a dictionary of key: value pairs.";
}

// Passes the record through unchanged and, unlike the other formats, does not check that it is a
// map.
Value FieldValueDictFormat::apply(const Value& record_data) const { return record_data; }

std::string_view ListOfFieldDictionariesFormat::description() const noexcept {
  return "The record will be formatted as a list of dictionaries, with each dictionary corresponding to a field. "
         "The field json format should use <name> and <value> to extract the name and value of each field.";
}

// Fills and parses the template once for each field, in the record's order. With {"n": "<name>",
// "v": <value>} the field a = 7 gives {"n": "a", "v": 7}; with quotes around <value> it would give
// the text "7". An empty record gives an empty list, and a parse error on one field ends the whole
// call.
Value ListOfFieldDictionariesFormat::apply(const Value& record_data) const {
  const ValueMap& data = record_map(record_data);
  std::vector<Value> items;
  items.reserve(data.size());
  Value name_value;
  for (const auto& [key, value] : data) {
    // The lookup returns a pointer to this variable, so it has to stay alive and unchanged until
    // the template is filled. A key that is not text is named by its str() form.
    name_value = key.is_string() ? key : Value(py_str(key));
    const Value* field_value = &value;
    auto lookup = [&](std::string_view n) -> const Value* {
      if (n == "name") return &name_value;
      if (n == "value") return field_value;
      return nullptr;
    };
    Filled filled = fill_template(field_json_string, lookup);
    // A template that is just <name> or <value> comes back as a value rather than as text, and
    // parse_whole refuses it unless it is text or bytes.
    items.push_back(filled.whole ? parse_whole(filled.value) : json::parse(filled.text));
  }
  return Value::list(std::move(items));
}

std::string_view CustomJSONFormat::description() const noexcept {
  return "Enter a custom record JSON. This may contain <variables> of field names to be replaced with the associated "
         "values.";
}

// Fills the custom template from the record's fields and parses the result. Only text keys can be
// named by a placeholder.
Value CustomJSONFormat::apply(const Value& record_data) const {
  const ValueMap& data = record_map(record_data);
  // Templates mostly name the fields in the record's own order: each search
  // starts after the field found last.
  const auto& entries = data.entries();
  std::size_t cursor = 0;
  auto lookup = [&](std::string_view n) -> const Value* {
    const std::size_t size = entries.size();
    // Larger records use the map's own lookup and leave the cursor alone.
    if (size > 32) return data.find(n);
    for (std::size_t k = 0; k < size; ++k) {
      // Wraps round to the start, so every field is tried once: with 3 fields and the cursor at 2,
      // the order is 2, 0, 1. A cursor equal to the size, left by a match on the last field,
      // starts again at 0.
      const std::size_t j = cursor + k < size ? cursor + k : cursor + k - size;
      const Value& key = entries[j].first;
      if (key.is_string() && key.as_string() == n) {
        cursor = j + 1;
        return &entries[j].second;
      }
    }
    return nullptr;
  };
  Filled filled = fill_template(json_string, lookup);
  const bool text = !filled.whole || filled.value.is_string() || filled.value.is_bytes();
  // The template was one placeholder whose value is neither text nor bytes, so this call throws
  // the TypeError that names its kind.
  if (!text) return parse_whole(filled.value);
  const std::string& filled_text = !filled.whole ? filled.text
                                   : filled.value.is_string() ? filled.value.as_string()
                                                              : filled.value.as_bytes().data;
  try {
    return json::parse(filled_text);
  } catch (const json::JSONDecodeError& e) {
    // The message carries the filled text, not the template, so the user can see which inserted
    // value broke the JSON.
    throw ValueError("Invalid JSON format attempting to parse record:\n`" + filled_text + "`\n\nError: " + e.what());
  }
}

// Indents the template when it is already valid JSON. One such as {"id": <id>} becomes JSON only
// after filling, so the parse fails and the template is returned as it was written.
std::string CustomJSONFormat::pretty_json_string() const {
  try {
    json::WriteOptions options;
    options.indent = 4;
    return json::dump(json::parse(json_string), options);
  } catch (const Error&) {
    return json_string;
  }
}

std::string_view XMLFormat::name() const noexcept {
  return "XML element, of the format <record><field_1>value_1</field_1>...</record>";
}

std::string_view XMLFormat::description() const noexcept {
  return "The record will be formatted as an XML string, with each field as an element.";
}

// Builds one child element per field under the outer element and returns the markup as text: outer
// name "record" with a text field id of "7" gives <record><id>7</id></record>.
Value XMLFormat::apply(const Value& record_data) const {
  // The library's global state is set up once, before any thread builds.
  static const bool xml_ready = (xmlInitParser(), true);
  (void)xml_ready;
  const ValueMap& data = record_map(record_data);
  // Owns the whole tree as it grows, so a throw on a later field also frees the children added
  // before it.
  std::unique_ptr<xmlNode, XmlNodeDeleter> outer(new_element(outer_element_name));
  for (const auto& [key, value] : data) {
    const std::string field = key.is_string() ? key.as_string() : py_str(key);
    std::unique_ptr<xmlNode, XmlNodeDeleter> child(new_element(field));
    const std::string text = record_value_text(value);
    // Checked before the text reaches libxml2, because xmlNewTextLen does not itself refuse such
    // characters.
    if (!xml_compatible(text)) {
      throw ValueError("All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters");
    }
    // A text child even when empty, so the element is written <f></f>.
    xmlNodePtr content = xmlNewTextLen(reinterpret_cast<const xmlChar*>(text.data()), static_cast<int>(text.size()));
    if (content == nullptr) throw RuntimeError("Could not create an XML text");
    xmlAddChild(child.get(), content);
    // Ownership passes to the outer element here; without release() the child would be freed
    // twice.
    xmlAddChild(outer.get(), child.release());
  }
  std::unique_ptr<xmlBuffer, XmlBufferDeleter> buffer(xmlBufferCreate());
  // The last two arguments are the indent level and the format flag; zero for both adds no line
  // breaks or indentation between the elements.
  if (!buffer || xmlNodeDump(buffer.get(), nullptr, outer.get(), 0, 0) < 0) {
    throw RuntimeError("Could not write the XML element");
  }
  // Copies the markup out, since the buffer is freed when the function returns.
  return Value(std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                           static_cast<std::size_t>(xmlBufferLength(buffer.get()))));
}

// --- stored forms -------------------------------------------------------------------

const model::SchemaBase& FieldValueDictFormat::model_schema() {
  // Built on the first call and kept for the life of the program, so later calls return the same
  // schema.
  static const auto& schema =
      model::Schema<FieldValueDictFormat>::define("FieldValueDictFormat").constant("type", Value(std::string(kType))).describe("The way the record is written, `Field-Value Dictionary`.");
  return schema;
}

const model::SchemaBase& ListOfFieldDictionariesFormat::model_schema() {
  using F = ListOfFieldDictionariesFormat;
  static const auto& schema = model::Schema<F>::define("ListOfFieldDictionariesFormat")
                                  .constant("type", Value(std::string(kType))).describe("The way the record is written, `List of Field Dictionaries`.")
                                  .field("field_json_string", &F::field_json_string).describe("The JSON written for each field, in which `<name>` and `<value>` stand for the field's name and value.").required();
  return schema;
}

const model::SchemaBase& CustomJSONFormat::model_schema() {
  using F = CustomJSONFormat;
  static const auto& schema = model::Schema<F>::define("CustomJSONFormat")
                                  .constant("type", Value(std::string(kType))).describe("The way the record is written, `Custom JSON`.")
                                  .field("json_string", &F::json_string).describe("The record's JSON, in which a `<field name>` stands for that field's value.").required();
  return schema;
}

const model::SchemaBase& XMLFormat::model_schema() {
  using F = XMLFormat;
  static const auto& schema = model::Schema<F>::define("XMLFormat")
                                  .constant("type", Value(std::string(kType))).describe("The way the record is written, `XML`.")
                                  .field("outer_element_name", &F::outer_element_name).describe("The name of the element that holds the record's fields.").required();
  return schema;
}

// Ties each stored `type` to its class. The keys come from the same kType constants that the
// schemas use, so the two cannot drift apart.
const model::UnionBase<RecordFormatMethod>& RecordFormatMethod::model_union() {
  static const auto& u = model::Union<RecordFormatMethod>::define("RecordFormatMethodsUnion", "type")
                             .add<CustomJSONFormat>(Value(std::string(CustomJSONFormat::kType)))
                             .add<FieldValueDictFormat>(Value(std::string(FieldValueDictFormat::kType)))
                             .add<ListOfFieldDictionariesFormat>(Value(std::string(ListOfFieldDictionariesFormat::kType)))
                             .add<XMLFormat>(Value(std::string(XMLFormat::kType)));
  return u;
}

// Lists the formats on offer, in the order of the array below. The default-made objects serve only
// to read each format's type, name and description.
std::vector<RecordFormatMethods::Kind> RecordFormatMethods::list() {
  const FieldValueDictFormat dict;
  const ListOfFieldDictionariesFormat fields;
  const CustomJSONFormat custom;
  const XMLFormat xml;
  std::vector<Kind> kinds;
  for (const RecordFormatMethod* k : std::initializer_list<const RecordFormatMethod*>{&dict, &fields, &custom, &xml}) {
    kinds.push_back({k->type(), k->name(), k->description()});
  }
  return kinds;
}

}  // namespace vx::adaptors::api
