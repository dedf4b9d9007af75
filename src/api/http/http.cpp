#include "api/http/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/json_strict.hpp"
#include "backend/core/utf8.hpp"
#include "backend/core/value_map.hpp"
#include <sstream>

#include "backend/core/errors.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"

namespace vx::api::http {
namespace fs = std::filesystem;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) { return lower_ascii(s); }

[[noreturn]] void refuse(std::vector<std::string> loc, std::string msg, std::string type) {
  throw ValidationError({ValidationIssue{std::move(loc), std::move(msg), std::move(type)}});
}

// A path segment names something (a file, a connection, a schedule) and
// no name holds a NUL: it ends every name the operating system is given,
// so "f.csv\0" would reach the file "f.csv". Query values are left to their
// routes, which answer such text each in their own way.
const std::string& without_nul(std::string_view name, const std::string& value) {
  if (value.find('\0') != std::string::npos) {
    refuse({"path", std::string(name)}, "Value error, the value cannot contain a NUL character", "value_error");
  }
  return value;
}

std::optional<std::string> json_utf8_problem(std::string_view b);

std::string join_path(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (!out.empty() && out.back() == '/' && !path.empty() && path.front() == '/') out.pop_back();
  out += path;
  return out;
}

}  // namespace

// ---------------------------------------------------------------- errors

ValidationError::ValidationError(std::vector<ValidationIssue> issues)
    : std::runtime_error("Request validation failed"), issues_(std::move(issues)) {}

namespace {

Response log_and_answer(std::string_view doing, const std::exception& e, const GuardOptions& options,
                        std::string message) {
  if (options.scrub) message = options.scrub(std::move(message));
  const std::string line = "Error " + std::string(doing) + ": " + message;
  vx::logger.error(line);
  if (options.stack_trace) vx::logger.debug(vx::stack_trace());
  (void)e;
  return Response::detail(options.status, options.detail ? options.detail(line, message) : line);
}

}  // namespace

GuardOptions every_failure_as(int status) {
  GuardOptions o;
  o.status = status;
  o.catch_http_errors = true;
  o.map_known_errors = false;
  return o;
}

Response answer_failure(std::string_view doing, const GuardOptions& options) {
  try {
    throw;
  } catch (const HttpError& e) {
    if (!options.catch_http_errors) throw;
    return log_and_answer(doing, e, options, std::to_string(e.status()) + ": " + e.detail());
  } catch (const ValidationError&) {
    throw;
  } catch (const ClientGone&) {
    throw;
  } catch (const vx::NotFound& e) {
    if (!options.map_known_errors) return log_and_answer(doing, e, options, e.what());
    return Response::detail(404, e.what());
  } catch (const vx::FileExists& e) {
    if (!options.map_known_errors) return log_and_answer(doing, e, options, e.what());
    return Response::detail(409, e.what());
  } catch (const vx::ValueError& e) {
    if (options.value_error_status == 0) return log_and_answer(doing, e, options, e.what());
    std::string message = e.what();
    if (options.scrub) message = options.scrub(std::move(message));
    return Response::detail(options.value_error_status, message);
  } catch (const std::exception& e) {
    return log_and_answer(doing, e, options, e.what());
  }
}

// ---------------------------------------------------------------- uploads

UploadedFile::UploadedFile(std::string field, std::string filename, std::string content_type)
    : field_(std::move(field)), filename_(std::move(filename)), content_type_(std::move(content_type)) {}

UploadedFile::~UploadedFile() {
  if (!spill_.empty()) {
    std::error_code ec;
    fs::remove(spill_, ec);
  }
}

namespace {

[[noreturn]] void throw_file_error(int err, const std::string& file) {
  throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + file + "'");
}

// Writes all of `data` to the end of `file`; the error names the cause (a
// full disk above all), so that no route goes on with a file cut short.
void append_to_file(const fs::path& file, const char* data, std::size_t len) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  while (err == 0 && len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw_file_error(err, file.string());
}

}  // namespace

void UploadedFile::append(const char* data, std::size_t len) {
  size_ += len;
  if (spill_.empty() && memory_.size() + len <= kMemoryLimit) {
    memory_.append(data, len);
    return;
  }
  if (spill_.empty()) (void)path();
  append_to_file(spill_, data, len);
}

fs::path UploadedFile::path() {
  if (!spill_.empty()) return spill_;
  std::string tmpl = (fs::temp_directory_path() / "vx_upload_XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw_file_error(errno, tmpl);
  ::close(fd);
  try {
    append_to_file(tmpl, memory_.data(), memory_.size());
  } catch (...) {
    // The upload stays in memory; no part of it is left on disk.
    std::error_code ec;
    fs::remove(tmpl, ec);
    throw;
  }
  spill_ = tmpl;
  memory_.clear();
  memory_.shrink_to_fit();
  return spill_;
}

std::string UploadedFile::read_all() const {
  if (spill_.empty()) return memory_;
  std::ifstream in(spill_, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------- request

Request::Request(std::string method, std::string path, Params query,
                 std::multimap<std::string, std::string, std::less<>> headers)
    : method_(std::move(method)), path_(std::move(path)), query_(std::move(query)) {
  for (auto& [k, v] : headers) headers_.emplace(lower(k), std::move(v));
}

std::string Request::header(std::string_view name) const {
  auto it = headers_.find(lower(name));
  return it == headers_.end() ? std::string() : it->second;
}

bool Request::has_header(std::string_view name) const { return headers_.count(lower(name)) > 0; }

std::size_t Request::header_count(std::string_view name) const { return headers_.count(lower(name)); }

const std::string& Request::path_param(std::string_view name) const {
  auto it = path_params.find(name);
  if (it == path_params.end()) refuse({"path", std::string(name)}, "Field required", "missing");
  return without_nul(name, it->second);
}

void Request::note_query_read(std::string_view name) const {
  for (const auto& n : query_names_read_) {
    if (n == name) return;
  }
  query_names_read_.emplace_back(name);
}

std::optional<std::string> Request::query(std::string_view name) const {
  note_query_read(name);
  std::optional<std::string> last;
  for (const auto& [k, v] : query_) {
    if (k == name) last = v;
  }
  return last;
}

std::string Request::query_required(std::string_view name) const {
  auto v = query(name);
  if (!v) refuse({"query", std::string(name)}, "Field required", "missing");
  return *v;
}

std::vector<std::string> Request::query_list(std::string_view name) const {
  note_query_read(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::optional<std::int64_t> Request::query_int(std::string_view name) const {
  auto text = query(name);
  if (!text) return std::nullopt;
  // Surrounding blanks and a leading "+" are accepted, as the API always did.
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    refuse({"query", std::string(name)},
           "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
  }
  return value;
}

std::optional<bool> Request::query_bool(std::string_view name) const {
  auto text = query(name);
  if (!text) return std::nullopt;
  for (const char* t : {"true", "1", "yes", "on"}) {
    if (iequals(*text, t)) return true;
  }
  for (const char* f : {"false", "0", "no", "off"}) {
    if (iequals(*text, f)) return false;
  }
  refuse({"query", std::string(name)}, "Input should be a valid boolean, unable to interpret input",
         "bool_parsing");
}

bool Request::query_bool(std::string_view name, bool fallback) const {
  return query_bool(name).value_or(fallback);
}

Value Request::json() const {
  // No body at all is a missing value, as an absent query parameter is. It
  // carries nothing a cross-site page could slip in, so the media-type rule
  // below, which keeps out form posts and other simple requests, need not
  // see it.
  if (body_.empty() && files.empty() && body_bytes == 0) refuse({"body"}, "Field required", "missing");
  const std::string type = lower(header("content-type"));
  const std::string_view media = std::string_view(type).substr(0, type.find(';'));
  const bool is_json = media == "application/json" ||
                       (media.starts_with("application/") && media.ends_with("+json"));
  if (!is_json) throw HttpError(415, "Unsupported Media Type: expected application/json");
  // A UTF-8 body must be UTF-8 throughout: its text is what the routes
  // store and name files by, and what answers echo back.
  if (auto bad = json_utf8_problem(body_)) refuse({"body"}, "JSON decode error: " + *bad, "json_invalid");
  try {
    return vx::json::parse(json_bytes_to_utf8(body_));
  } catch (const vx::ValueError& e) {
    refuse({"body"}, std::string("JSON decode error: ") + e.what(), "json_invalid");
  } catch (const vx::RecursionError& e) {
    // Nesting beyond the parser's depth is bad JSON like any other.
    refuse({"body"}, std::string("JSON decode error: ") + e.what(), "json_invalid");
  }
}

// ---------------------------------------------------------------- JSON bytes

namespace {

// Lone surrogates pass (stored in their 3-byte form, as a "\ud800" escape
// is), as Python's decoders with "surrogatepass" let them; only a unit cut
// short is an error.
std::string decode_utf16(std::string_view b, bool big_endian) {
  if (b.size() % 2 != 0) throw ValueError("'utf-16' codec can't decode: truncated data");
  auto unit = [&](std::size_t i) {
    const auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
    return static_cast<char32_t>((hi << 8) | lo);
  };
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 2 < b.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    utf8::append(out, u);
  }
  return out;
}

std::string decode_utf32(std::string_view b, bool big_endian) {
  if (b.size() % 4 != 0) throw ValueError("'utf-32' codec can't decode: truncated data");
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); i += 4) {
    char32_t u = 0;
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(b[i + (big_endian ? k : 3 - k)]);
      u = (u << 8) | byte;
    }
    if (u > 0x10FFFF) throw ValueError("'utf-32' codec can't decode: code point not in range");
    utf8::append(out, u);
  }
  return out;
}

enum class JsonEncoding { utf8, utf16be, utf16le, utf32be, utf32le };

struct DetectedEncoding {
  JsonEncoding encoding;
  std::size_t mark;  // bytes of the byte-order mark
};

DetectedEncoding detect_json_encoding(std::string_view b) {
  if (b.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return {JsonEncoding::utf32be, 4};
  if (b.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) return {JsonEncoding::utf32le, 4};
  if (b.starts_with("\xFE\xFF")) return {JsonEncoding::utf16be, 2};
  if (b.starts_with("\xFF\xFE")) return {JsonEncoding::utf16le, 2};
  if (b.starts_with("\xEF\xBB\xBF")) return {JsonEncoding::utf8, 3};
  // Without a mark, the zero bytes among the first four tell: JSON text
  // starts with an ASCII character.
  if (b.size() >= 4) {
    if (b[0] == '\0') return {b[1] != '\0' ? JsonEncoding::utf16be : JsonEncoding::utf32be, 0};
    if (b[1] == '\0') return {(b[2] != '\0' || b[3] != '\0') ? JsonEncoding::utf16le : JsonEncoding::utf32le, 0};
  } else if (b.size() == 2) {
    if (b[0] == '\0') return {JsonEncoding::utf16be, 0};
    if (b[1] == '\0') return {JsonEncoding::utf16le, 0};
  }
  return {JsonEncoding::utf8, 0};
}

// For JSON bytes that are UTF-8 by json_bytes_to_utf8's reading: the
// strict decoder's error at the first stretch that is not UTF-8 (a lone
// surrogate's three bytes among them), or nothing when all of it is.
// UTF-16 and UTF-32 bodies are left to their decoders.
std::optional<std::string> json_utf8_problem(std::string_view b) {
  const DetectedEncoding d = detect_json_encoding(b);
  if (d.encoding != JsonEncoding::utf8) return std::nullopt;
  return utf8::strict_decode_error(b.substr(d.mark));
}

}  // namespace

std::string json_bytes_to_utf8(std::string_view b) {
  const DetectedEncoding d = detect_json_encoding(b);
  const std::string_view rest = b.substr(d.mark);
  switch (d.encoding) {
    case JsonEncoding::utf32be: return decode_utf32(rest, true);
    case JsonEncoding::utf32le: return decode_utf32(rest, false);
    case JsonEncoding::utf16be: return decode_utf16(rest, true);
    case JsonEncoding::utf16le: return decode_utf16(rest, false);
    case JsonEncoding::utf8: break;
  }
  return std::string(rest);
}

UploadedFile* Request::file(std::string_view field) const {
  for (const auto& f : files) {
    if (f->field() == field && !f->filename().empty()) return f.get();
  }
  // A part sent without a file name is still the part the route asked for.
  for (const auto& f : files) {
    if (f->field() == field) return f.get();
  }
  return nullptr;
}

UploadedFile& Request::file_required(std::string_view field) const {
  UploadedFile* f = file(field);
  if (!f) refuse({"body", std::string(field)}, "Field required", "missing");
  return *f;
}

std::optional<std::string> Request::form(std::string_view field) const {
  for (const auto& f : files) {
    if (f->field() == field && f->filename().empty()) return f->read_all();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- response

Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value out = Value::map();
  for (const auto& [key, value] : members) out.as_map().set(Value(key), value);
  return out;
}

Value array(std::vector<Value> items) { return Value::list(std::move(items)); }

Response Response::json(const Value& value, int status) {
  vx::json::WriteOptions compact;
  compact.ensure_ascii = false;
  compact.item_separator = ",";
  compact.key_separator = ":";
  // NaN and the infinities as bare words are not JSON: a browser refuses
  // the whole answer for one of them.
  std::string body = vx::json::dump_for_strict_readers(value, compact);
  // Texts we did not write ourselves (a folder named by hand, a lone
  // surrogate a source's JSON escaped, bytes echoed in a message) may not
  // be UTF-8; written as they are they would make the whole answer
  // unreadable to a strict decoder, and JSON's escape of a lone surrogate
  // gives every client a text that no UTF-8 encoder takes. Such a text is
  // answered as Python's backslashreplace writes it (\ud800, \xff as
  // visible text); they lie only inside the answer's strings.
  if (!utf8::is_strict(body)) body = utf8::backslash_replaced(body, "\\\\");
  return json_text(std::move(body), status);
}

Response Response::json_text(std::string body, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Response Response::detail(int status, std::string_view detail) {
  return json(object({{"detail", Value(detail)}}), status);
}

std::string content_disposition(std::string_view filename) {
  // RFC 3986's unreserved characters stay; every other byte is encoded.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char ch : filename) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (encoded == filename) return "attachment; filename=\"" + encoded + "\"";
  return "attachment; filename*=utf-8''" + encoded;
}

std::string download_disposition(std::string_view filename) {
  for (const char ch : filename) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return content_disposition(filename);
  }
  return "attachment; filename=\"" + std::string(filename) + "\"";
}

Response Response::file(fs::path path, std::string content_type,
                        std::optional<std::string> download_name) {
  Response r;
  r.content_type = std::move(content_type);
  r.file_path = std::move(path);
  if (download_name) r.set_header("Content-Disposition", content_disposition(*download_name));
  return r;
}

Response Response::attachment(std::string body, std::string content_type, std::string_view download_name) {
  Response r = text(std::move(body), std::move(content_type));
  r.set_header("Content-Disposition", content_disposition(download_name));
  return r;
}

Response Response::stream(std::string content_type, StreamBody body) {
  Response r;
  r.content_type = std::move(content_type);
  r.stream_body = std::move(body);
  return r;
}

Response Response::event_stream(StreamBody body) {
  return stream("text/event-stream; charset=utf-8", std::move(body));
}

Response& Response::set_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

bool StreamWriter::event(std::string_view data) {
  std::string frame;
  frame.reserve(data.size() + 8);
  frame += "data: ";
  frame += data;
  frame += "\n\n";
  return send(frame);
}

// ---------------------------------------------------------------- routing

Router::Router(std::string prefix, std::string tag) : prefix_(std::move(prefix)), tag_(std::move(tag)) {}

Router& Router::add(std::string method, std::string path, Handler handler, RouteDoc doc) {
  Route r{std::move(method), join_path(prefix_, path), std::move(handler), {}, std::move(doc)};
  if (!tag_.empty()) r.tags.push_back(tag_);
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::get(std::string path, Handler h, RouteDoc d) { return add("GET", std::move(path), std::move(h), std::move(d)); }
Router& Router::post(std::string path, Handler h, RouteDoc d) { return add("POST", std::move(path), std::move(h), std::move(d)); }
Router& Router::put(std::string path, Handler h, RouteDoc d) { return add("PUT", std::move(path), std::move(h), std::move(d)); }
Router& Router::patch(std::string path, Handler h, RouteDoc d) { return add("PATCH", std::move(path), std::move(h), std::move(d)); }
Router& Router::del(std::string path, Handler h, RouteDoc d) { return add("DELETE", std::move(path), std::move(h), std::move(d)); }

Router& Router::include(const Router& other) {
  for (const Route& r : other.routes()) {
    Route copy = r;
    copy.path = join_path(prefix_, r.path);
    if (!tag_.empty()) copy.tags.insert(copy.tags.begin(), tag_);
    routes_.push_back(std::move(copy));
  }
  return *this;
}

bool match_path(std::string_view pattern, std::string_view path,
                std::map<std::string, std::string, std::less<>>* params) {
  size_t pi = 0, si = 0;
  while (pi < pattern.size()) {
    if (pattern[pi] == '{') {
      const size_t close = pattern.find('}', pi);
      if (close == std::string_view::npos) return false;
      const std::string_view name = pattern.substr(pi + 1, close - pi - 1);
      size_t end = path.find('/', si);
      if (end == std::string_view::npos) end = path.size();
      if (end == si) return false;  // a parameter is never empty
      if (params) (*params)[std::string(name)] = std::string(path.substr(si, end - si));
      si = end;
      pi = close + 1;
      continue;
    }
    if (si >= path.size() || path[si] != pattern[pi]) return false;
    ++pi;
    ++si;
  }
  return si == path.size();
}

}  // namespace vx::api::http
