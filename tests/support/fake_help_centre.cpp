/*
 * Answers help centre API requests out of an in-memory store, so a client can be tested over HTTPS
 * without the real service. Tests fill the store by kind through add or load_json, then hand
 * client_options and credentials to the client. A request enters at answer, which goes through the
 * request hook, scripted answers, the credential check and attachment bytes before answer_api
 * reads or changes the store. Records, bytes, scripts and hooks share one mutex. Helpers that lock
 * for themselves, such as records and record, are called before that mutex is taken; list and
 * list_page do not lock and may run under it.
 */
#include "support/fake_help_centre.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "backend/core/base64.hpp"
#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"

namespace vx::test {

namespace {

// Created and updated records get this one fixed time, so answers are the same on every run and an
// update cannot be told by a newer time.
constexpr const char* kStamp = "2026-01-01T00:00:00Z";

FixtureAnswer json_answer(const Value& body, int status = 200) { return FixtureAnswer::json(json::dump(body), status); }

FixtureAnswer not_found() {
  return FixtureAnswer::json(R"({"error": "RecordNotFound", "description": "Not found"})", 404);
}

// The 422 body for a blank or missing field. invalid("title") puts one problem under
// details.title, described as "Title: cannot be blank"; only the first letter of the label is
// raised. The cast to unsigned char is needed because std::toupper is undefined for negative
// values.
FixtureAnswer invalid(const std::string& field) {
  Value problem = Value::map();
  std::string label = field;
  label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  problem.as_map().set("description", label + ": cannot be blank");
  problem.as_map().set("error", "BlankValue");
  Value details = Value::map();
  details.as_map().set(Value(field), Value::list({problem}));
  Value body = Value::map();
  body.as_map().set("error", "RecordInvalid");
  body.as_map().set("description", "Record validation errors");
  body.as_map().set("details", details);
  return json_answer(body, 422);
}

// Decodes one query name or value: "a%20b+c" becomes "a b c". A percent sign needs two characters
// after it to count as an escape, so a trailing "%2" is kept as it stands. Those two must start
// with a hex digit, or std::stoi throws.
std::string decode_percent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value wins when a name is repeated. A name that is present without a value gives an
// empty string, not nullopt, so callers can tell "given but empty" from "absent".
std::optional<std::string> query_value(const FixtureRequest& request, const std::string& name) {
  for (const auto& [key, value] : FakeHelpCentre::query_of(request))
    if (key == name) return value;
  return std::nullopt;
}

// A missing member, a member that is not an integer and a record that is not a map all give the
// fallback. Id comparisons rely on -1 matching no id taken from a URL, where the patterns admit
// digits only.
std::int64_t int_member(const Value& record, const char* name, std::int64_t fallback = -1) {
  if (!record.is_map()) return fallback;
  const Value* v = record.as_map().find(name);
  return v && v->is_int() ? v->as_int() : fallback;
}

// Builds a new map entry by entry. Anything that is not a map comes out as an empty map, so
// callers may use as_map() on the result without a check.
Value copy_map(const Value& v) {
  Value out = Value::map();
  if (v.is_map())
    for (const auto& [key, value] : v.as_map()) out.as_map().set(key, value);
  return out;
}

// Wraps a record under its member name, as in {"article": {...}}, the same shape that payload
// unwraps from a request.
Value single(const std::string& member, const Value& record) {
  Value body = Value::map();
  body.as_map().set(Value(member), record);
  return body;
}

// The write record inside a create or update body, or nullopt.
std::optional<Value> payload(const FixtureRequest& request, const char* member) {
  // Broken JSON, a body that is not a map and a missing or non-map member all end as nullopt,
  // which the callers turn into a 422 answer instead of letting the parse error escape.
  try {
    const Value body = json::parse(request.body);
    if (!body.is_map()) return std::nullopt;
    const Value* inner = body.as_map().find(member);
    if (!inner || !inner->is_map()) return std::nullopt;
    return *inner;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Curly quotes, dashes and ellipses in the text of an HTML body, as an
// editor's typesetting puts them in; tags, code and pre are left alone.
std::string typeset(const std::string& html) {
  // One pass with four pieces of state. The double-quote state flips at each quote in plain text
  // and is not reset by tags, so a quotation may span an element: "<b>a</b>" in quotes still gets
  // a left and then a right mark.
  std::string out;
  bool in_tag = false;
  int in_code = 0;
  bool open_double = true;
  bool open_single = true;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      in_tag = true;
      // Matching the start of the tag lets attributes follow, as in <pre class="x">. The depth is
      // a count so that code inside pre stays untouched until both are closed, and the check for a
      // positive depth keeps a stray closing tag from taking it below zero.
      std::string_view rest = std::string_view(html).substr(i);
      if (rest.rfind("<code", 0) == 0 || rest.rfind("<pre", 0) == 0) ++in_code;
      if ((rest.rfind("</code", 0) == 0 || rest.rfind("</pre", 0) == 0) && in_code > 0) --in_code;
    }
    // The tag state is set before this test, so the "<" itself is copied raw. A closing </code>
    // has already lowered the depth here, but the rest of that tag is still copied unchanged
    // because in_tag holds until ">".
    if (in_tag || in_code > 0) {
      out += c;
      if (c == '>') in_tag = false;
      continue;
    }
    if (c == '"') {
      out += open_double ? "\u201C" : "\u201D";
      open_double = !open_double;
    } else if (c == '\'') {
      // An apostrophe after a letter or digit, as in "it's", takes the right-hand mark and leaves
      // the open/close state alone. Elsewhere single quotes alternate between left and right.
      bool after_letter = i > 0 && std::isalnum(static_cast<unsigned char>(html[i - 1]));
      out += after_letter || !open_single ? "\u2019" : "\u2018";
      // Near the end of the text, compare looks at the characters that are left, so the two- and
      // three-character tests below cannot run past the end. The extra step of i skips the
      // characters already replaced: "a -- b" gives one dash.
      if (!after_letter) open_single = !open_single;
    } else if (html.compare(i, 2, "--") == 0) {
      out += "\u2014";
      ++i;
    } else if (html.compare(i, 3, "...") == 0) {
      out += "\u2026";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The pointer from find leads into the record, so the new text replaces the body in place. A
// missing body or one that is not a string is left as it is.
void typeset_body(Value& record) {
  Value* body = record.as_map().find("body");
  if (body && body->is_string()) *body = typeset(body->as_string());
}

// "categories" is the irregular case; other kinds lose their last letter, so "articles" gives
// "article". The result names the member in request and answer bodies.
std::string singular(const std::string& kind) {
  if (kind == "categories") return "category";
  return kind.substr(0, kind.size() - 1);
}

// Missing, not a string and empty all count as blank; a string of spaces does not. The record must
// be a map, which payload has already ensured.
bool blank(const Value& record, const char* field) {
  const Value* v = record.as_map().find(field);
  return !v || !v->is_string() || v->as_string().empty();
}

}  // namespace

FakeHelpCentre::FakeHelpCentre() : FakeHelpCentre(Options{}) {}

// The service's certificate names are built from options_, so options_ has to be initialized
// before service_.
FakeHelpCentre::FakeHelpCentre(Options options)
    : options_(std::move(options)),
      service_(FixtureService::Options{.https = true,
                                       .https_names = {options_.subdomain + "." + options_.domain,
                                                       options_.other_host}}) {
  // The handler keeps a pointer to this object, so the object must stay at the same address for as
  // long as the service can call it.
  service_.fallback(FixtureHost::primary, [this](const FixtureRequest& request) { return answer(request); });
}

std::string FakeHelpCentre::host() const { return options_.subdomain + "." + options_.domain; }

vx::zendesk::ClientOptions FakeHelpCentre::client_options() const {
  vx::zendesk::ClientOptions o;
  o.domain = options_.domain;
  o.extra_ca_file = service_.ca_file();
  const std::string port = std::to_string(service_.https_port());
  o.connect_to = {host() + ":443:127.0.0.1:" + port, options_.other_host + ":443:127.0.0.1:" + port};
  // Rate-limit waits are not slept through in tests.
  o.sleeper = [](double) {};
  o.log = [](const std::string&) {};
  return o;
}

vx::zendesk::Credentials FakeHelpCentre::credentials() const {
  return {.email = options_.email, .api_token = options_.api_token, .oauth_token = options_.oauth_token};
}

// The text is a map from kind to a list of records, for example {"articles": [{"id": 1}]}. Records
// go through add one at a time, so inline attachment content is split off here too, and the mutex
// is taken per record, not for the whole load.
void FakeHelpCentre::load_json(std::string_view text) {
  const Value doc = json::parse(text);
  for (const auto& [key, list] : doc.as_map()) {
    for (const auto& item : list.as_list().items) add(key.as_string(), item);
  }
}

void FakeHelpCentre::load_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged on platforms that translate line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fake help centre: cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  load_json(text.str());
}

// Appends without looking for an existing record of the same id, so a repeated id leaves two
// records, and lookups by id find the first.
void FakeHelpCentre::add(const std::string& kind, Value record) {
  Value stored = copy_map(record);
  std::lock_guard lock(mutex_);
  if (kind == "attachments" && stored.is_map()) {
    const std::int64_t id = int_member(stored, "id");
    const Value* content = stored.as_map().find("content");
    const Value* type = stored.as_map().find("content_type");
    // The bytes move to contents_, which serves the download URL, and leave the record so that
    // they do not show up in API answers. The type is read from the record, which keeps it.
    if (content && content->is_string()) {
      contents_[id] = {content->as_string(), type && type->is_string() ? type->as_string() : "application/octet-stream"};
      stored.as_map().erase(Value("content"));
    }
    // A content_url given by the test is kept, which lets a record point at the other host.
    // Otherwise it is built for the main host, with "file" standing in for a missing file name.
    if (!stored.as_map().find("content_url")) {
      const Value* name = stored.as_map().find("file_name");
      stored.as_map().set("content_url", content_url(id, name && name->is_string() ? name->as_string() : "file", false));
    }
  }
  store_[kind].push_back(std::move(stored));
}

// Returns a copy taken under the lock, so the caller can walk it while requests change the store.
// Using find keeps an unknown kind from being created by a mere read.
std::vector<Value> FakeHelpCentre::records(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  auto it = store_.find(kind);
  return it == store_.end() ? std::vector<Value>{} : it->second;
}

std::optional<Value> FakeHelpCentre::record(const std::string& kind, std::int64_t id) const {
  for (const auto& r : records(kind))
    if (int_member(r, "id") == id) return r;
  return std::nullopt;
}

// Replaces the bytes and type behind the download URL only. The attachment record, with its size
// and content_type, stays as it was.
void FakeHelpCentre::set_content(std::int64_t attachment_id, std::string bytes, std::string content_type) {
  std::lock_guard lock(mutex_);
  contents_[attachment_id] = {std::move(bytes), std::move(content_type)};
}

// Answers queue up behind those already scripted for the same method and path, and one is used per
// request. When the queue is empty the store answers again. The path must be given without a
// query, since requests are looked up by path_of.
void FakeHelpCentre::script(const std::string& method, const std::string& path, std::vector<FixtureAnswer> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[{method, path}];
  for (auto& a : answers) queue.push_back(std::move(a));
}

std::vector<FixtureRequest> FakeHelpCentre::requests() const { return service_.journal(FixtureHost::primary); }

std::string FakeHelpCentre::path_of(const FixtureRequest& request) {
  return request.target.substr(0, request.target.find('?'));
}

// Keeps order and repeated names. "a=1&b&c=" gives a with "1", and b and c with empty values.
// Decoding happens after the split, so an encoded "&" or "=" stays part of its value.
std::vector<std::pair<std::string, std::string>> FakeHelpCentre::query_of(const FixtureRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = request.target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(request.target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(decode_percent(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode_percent(pair.substr(eq + 1)));
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last pair would be read forever.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The file name goes into the URL unencoded. For answer to recognize the URL it must be non-empty
// and hold neither a slash nor a question mark.
std::string FakeHelpCentre::content_url(std::int64_t attachment_id, const std::string& file_name, bool other) const {
  return "https://" + (other ? options_.other_host : host()) + "/hc/article_attachments/" +
         std::to_string(attachment_id) + "/" + file_name;
}

// The callback runs with the mutex held and changes the stored record in place, so it must not
// call back into methods that take the mutex. An id that is not found changes nothing.
void FakeHelpCentre::edit(const std::string& kind, std::int64_t id, const std::function<void(Value&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& r : store_[kind])
    if (int_member(r, "id") == id) change(r);
}

// Gives the callback the whole stored list, under the lock as in edit. Lists without sorting are
// served in stored order, so reordering, inserting or removing here between two page requests
// shifts what the next page holds.
void FakeHelpCentre::rearrange(const std::string& kind, const std::function<void(std::vector<Value>&)>& change) {
  std::lock_guard lock(mutex_);
  change(store_[kind]);
}

// At least 1, because list_page divides by the page size.
void FakeHelpCentre::set_max_per_page(std::int64_t most) { max_per_page_ = std::max<std::int64_t>(1, most); }

void FakeHelpCentre::set_typography(bool on) {
  std::lock_guard lock(mutex_);
  typography_ = on;
}

void FakeHelpCentre::on_request(std::function<bool(std::size_t, const FixtureRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void FakeHelpCentre::on_answer(std::function<bool(std::size_t, const FixtureRequest&)> hook) {
  std::lock_guard lock(mutex_);
  answer_hook_ = std::move(hook);
}

FixtureAnswer FakeHelpCentre::answer(const FixtureRequest& request) {
  const std::string path = path_of(request);
  std::string host_header = request.header("Host");
  // The port is dropped so that "name:8443" and "name" compare equal to the configured hosts.
  host_header = host_header.substr(0, host_header.find(':'));
  std::function<bool(std::size_t, const FixtureRequest&)> answer_hook;
  std::size_t number = 0;
  if (host_header == host()) {
    std::function<bool(std::size_t, const FixtureRequest&)> hook;
    {
      // The hooks are copied under the lock and called outside it, so a hook may itself edit the
      // store. The number counts requests to the main host only, including those the hook then
      // drops.
      std::lock_guard lock(mutex_);
      hook = hook_;
      answer_hook = answer_hook_;
      number = ++request_count_;
    }
    // A reset here comes before the store is touched, so a dropped write has not happened. The
    // answer hook further down is the opposite case.
    if (hook && hook(number, request)) {
      FixtureAnswer dropped;
      dropped.reset = true;
      return dropped;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Scripts are looked up before the host and credential checks, so a scripted answer goes out
    // whatever the request carries. It also leaves before the answer hook. A used-up queue stays
    // in the map, hence the test for empty.
    auto it = scripts_.find({request.method, path});
    if (it != scripts_.end() && !it->second.empty()) {
      FixtureAnswer scripted = std::move(it->second.front());
      it->second.pop_front();
      return scripted;
    }
  }
  static const std::regex content_path(R"(/hc/article_attachments/(\d+)/[^/]+)");
  std::smatch m;
  const bool is_content = std::regex_match(path, m, content_path);
  // The other host serves attachment bytes without asking for credentials, and anything else there
  // is a 404. A client that follows a content_url to it can thus be checked for what it sends.
  if (host_header == options_.other_host) {
    if (!is_content || request.method != "GET") return not_found();
  } else {
    // A configured OAuth token makes the bearer form the only one accepted. Without it the
    // expected header is basic authentication with "email/token" as the user name and the API
    // token as the password.
    const std::string expected = options_.oauth_token.empty()
                                     ? "Basic " + base64_encode(options_.email + "/token:" + options_.api_token)
                                     : "Bearer " + options_.oauth_token;
    if (host_header != host() || request.header("Authorization") != expected)
      return FixtureAnswer::json(R"({"error": "Couldn't authenticate you"})", 401);
  }
  // Only the id in the path selects the bytes; the file name is not compared with the record.
  if (is_content) {
    std::lock_guard lock(mutex_);
    auto it = contents_.find(std::stoll(m[1]));
    if (it == contents_.end()) return not_found();
    return FixtureAnswer::text(it->second.first, it->second.second);
  }
  FixtureAnswer result = answer_api(request, path);
  // Runs after answer_api, so a create, update or delete is already stored when the answer is cut.
  // This gives a client the case where its write succeeded but the reply was lost.
  if (answer_hook && answer_hook(number, request)) result.cut_after = 0;
  return result;
}

// Cuts one page out of a finished list. With 45 items, page 2 and 30 per page it copies items 30
// to 44, and a page past the end is empty, not an error.
FixtureAnswer FakeHelpCentre::list(const std::string& kind, const std::vector<Value>& items,
                                   const FixtureRequest& request, const std::string& path) {
  const auto [page, per_page] = paging_of(request);
  std::vector<Value> slice;
  const auto count = static_cast<std::int64_t>(items.size());
  for (std::int64_t i = (page - 1) * per_page; i < std::min(count, page * per_page); ++i)
    slice.push_back(items[static_cast<std::size_t>(i)]);
  return list_page(kind, count, std::move(slice), request, path);
}

// The size asked for is held to 1 to 100 and then to the limit from set_max_per_page: per_page=500
// gives 100, or 2 under a limit of 2. Page numbers below 1 count as 1. Text that does not start
// with a number makes std::stoll throw.
std::pair<std::int64_t, std::int64_t> FakeHelpCentre::paging_of(const FixtureRequest& request) const {
  std::int64_t per_page = 30;
  std::int64_t page = 1;
  if (auto v = query_value(request, "per_page")) per_page = std::clamp<std::int64_t>(std::stoll(*v), 1, 100);
  per_page = std::min<std::int64_t>(per_page, max_per_page_);
  if (auto v = query_value(request, "page")) page = std::max<std::int64_t>(1, std::stoll(*v));
  return {page, per_page};
}

FixtureAnswer FakeHelpCentre::list_page(const std::string& kind, std::int64_t count, std::vector<Value> slice,
                                        const FixtureRequest& request, const std::string& path) const {
  // Plain names, not a structured binding: the lambda below uses per_page.
  const auto paging = paging_of(request);
  const std::int64_t page = paging.first;
  const std::int64_t per_page = paging.second;
  // Rounds up: 45 records at 30 per page give (45 + 29) / 30 = 2 pages. No records give 0 pages,
  // so next_page is null even on page 1.
  const std::int64_t page_count = (count + per_page - 1) / per_page;
  const auto page_url = [&](std::int64_t n) {
    return Value("https://" + host() + path + "?page=" + std::to_string(n) + "&per_page=" + std::to_string(per_page));
  };
  Value body = Value::map();
  body.as_map().set(Value(kind), Value::list(std::move(slice)));
  body.as_map().set("page", page);
  body.as_map().set("per_page", per_page);
  body.as_map().set("page_count", page_count);
  body.as_map().set("count", count);
  body.as_map().set("next_page", page < page_count ? page_url(page + 1) : Value());
  body.as_map().set("previous_page", page > 1 ? page_url(page - 1) : Value());
  // The sort fields only repeat what was asked, or the defaults; the ordering itself is done by
  // the caller before the slice is taken.
  auto sort_by = query_value(request, "sort_by");
  auto sort_order = query_value(request, "sort_order");
  body.as_map().set("sort_by", sort_by ? Value(*sort_by) : Value("position"));
  body.as_map().set("sort_order", sort_order ? Value(*sort_order) : Value("asc"));
  return json_answer(body);
}

// The order of the two patterns matters. "/api/v2/help_center/articles/5" also fits the scoped
// one, with "articles" read as the locale, so the unscoped pattern is tried first and its branch
// always returns.
FixtureAnswer FakeHelpCentre::answer_api(const FixtureRequest& request, const std::string& path) {
  static const std::regex scoped(R"(/api/v2/help_center/([A-Za-z-]+)/(.+))");
  static const std::regex unscoped(R"(/api/v2/help_center/(categories|sections|articles)/(\d+)(/.*)?)");
  const std::string& method = request.method;
  std::smatch m;

  if (path == "/api/v2/guide/permission_groups" && method == "GET")
    return list("permission_groups", records("permission_groups"), request, path);

  // Unscoped: updates, deletes, translations and attachments.
  if (std::regex_match(path, m, unscoped)) {
    const std::string kind = m[1];
    const std::int64_t id = std::stoll(m[2]);
    const std::string rest = m[3];
    const std::string member = singular(kind);
    // Held to the end of this branch, because the iterator found below points into the stored list
    // and a concurrent insert or erase would invalidate it.
    std::lock_guard lock(mutex_);
    auto& stored = store_[kind];
    auto it = std::find_if(stored.begin(), stored.end(), [&](const Value& r) { return int_member(r, "id") == id; });
    if (it == stored.end()) return not_found();
    if (rest.empty() && method == "PUT") {
      auto changes = payload(request, member.c_str());
      if (!changes) return invalid(member);
      // Merges the fields: those in the body replace stored ones, and those left out keep their
      // values. With typography on, the body is then altered before the answer is built, so what
      // the client reads back can differ from what it sent.
      for (const auto& [key, value] : changes->as_map()) it->as_map().set(key, value);
      if (typography_ && kind == "articles") typeset_body(*it);
      it->as_map().set("updated_at", kStamp);
      return json_answer(single(member, *it));
    }
    if (rest.empty() && method == "DELETE") {
      // Removes this record alone. Sections, articles or attachments that refer to it stay in the
      // store.
      stored.erase(it);
      FixtureAnswer gone = FixtureAnswer::text("", "text/plain");
      gone.status = 204;
      return gone;
    }
    static const std::regex translation(R"(/translations/([A-Za-z-]+))");
    std::smatch t;
    // Title and body are written straight onto the article, whatever the locale in the path; the
    // locale is only repeated in the answer. Writing a second locale therefore replaces the text
    // of the first.
    if (kind == "articles" && method == "PUT" && std::regex_match(rest, t, translation)) {
      auto changes = payload(request, "translation");
      if (!changes) return invalid("translation");
      Value answer = Value::map();
      // The translation's id is derived from the article's, so repeated writes give the same one:
      // article 7 answers with id 500007 and source_id 7.
      answer.as_map().set("id", id + 500000);
      answer.as_map().set("source_id", id);
      answer.as_map().set("source_type", "Article");
      answer.as_map().set("locale", Value(std::string(t[1])));
      for (const char* field : {"title", "body"}) {
        // A field left out of the request keeps its stored value, and the answer reports that
        // value, or null when the article has none.
        if (const Value* v = changes->as_map().find(field)) it->as_map().set(Value(field), *v);
        if (typography_ && std::string_view(field) == "body") typeset_body(*it);
        const Value* now = it->as_map().find(field);
        answer.as_map().set(Value(field), now ? *now : Value());
      }
      return json_answer(single("translation", answer));
    }
    // The second group tells the two forms apart: it is unmatched for "/attachments" and holds
    // "12" for "/attachments/12".
    static const std::regex attachment(R"(/attachments(/(\d+))?)");
    std::smatch a;
    if (kind == "articles" && std::regex_match(rest, a, attachment)) {
      auto& attachments = store_["attachments"];
      if (!a[2].matched && method == "GET") {
        std::vector<Value> mine;
        for (const auto& r : attachments)
          if (int_member(r, "article_id") == id) mine.push_back(r);
        return list("article_attachments", mine, request, path);
      }
      if (!a[2].matched && method == "POST") {
        const FixturePart* file = nullptr;
        bool inline_image = false;
        // When several parts are named "file" the last one counts. The image is inline only if
        // that part's content is exactly "true". The pointer stays valid because the request
        // outlives this call.
        for (const auto& part : request.parts) {
          if (part.name == "file") file = &part;
          if (part.name == "inline") inline_image = part.content == "true";
        }
        if (file == nullptr) return invalid("file");
        // One counter serves created records of all kinds, so two created records do not get the
        // same number from it.
        const std::int64_t new_id = ++next_id_;
        Value r = Value::map();
        r.as_map().set("id", new_id);
        r.as_map().set("article_id", id);
        r.as_map().set("file_name", file->filename);
        r.as_map().set("content_url", content_url(new_id, file->filename, false));
        r.as_map().set("content_type", file->content_type);
        r.as_map().set("size", static_cast<std::int64_t>(file->content.size()));
        r.as_map().set("inline", inline_image);
        r.as_map().set("url", "https://" + host() + path + "/" + std::to_string(new_id) + ".json");
        r.as_map().set("created_at", kStamp);
        r.as_map().set("updated_at", kStamp);
        attachments.push_back(r);
        // Stored along with the record under the same id, so the content_url just handed out can
        // be fetched at once.
        contents_[new_id] = {file->content, file->content_type};
        return json_answer(single("article_attachment", r), 201);
      }
      if (a[2].matched) {
        const std::int64_t attachment_id = std::stoll(a[2]);
        // Both ids must fit: an attachment that belongs to another article is a 404 here.
        auto at = std::find_if(attachments.begin(), attachments.end(), [&](const Value& r) {
          return int_member(r, "id") == attachment_id && int_member(r, "article_id") == id;
        });
        if (at == attachments.end()) return not_found();
        if (method == "GET") return json_answer(single("article_attachment", *at));
        if (method == "DELETE") {
          // Only the record goes. The bytes stay in contents_, so the download URL keeps
          // answering.
          attachments.erase(at);
          FixtureAnswer gone = FixtureAnswer::text("", "text/plain");
          gone.status = 204;
          return gone;
        }
      }
    }
    return not_found();
  }

  if (!std::regex_match(path, m, scoped)) return not_found();
  // The locale does not filter anything. It is used only in the URLs of created records.
  const std::string locale = m[1];
  const std::string rest = m[2];
  static const std::regex of_kind(R"((categories|sections|articles))");
  static const std::regex one(R"((categories|sections|articles)/(\d+))");
  static const std::regex children(R"((categories|sections)/(\d+)/(sections|articles))");
  std::smatch r;

  if (std::regex_match(rest, r, of_kind) && method == "GET") {
    // The common case, kept apart so that a large store is not copied for each page. Filtering and
    // sorting need the full list and take the longer way below.
    const bool plain = !query_value(request, "label_names") && !query_value(request, "sort_by");
    if (plain) {
      // Only the page is copied out of the store.
      const auto [page, per_page] = paging_of(request);
      std::vector<Value> slice;
      std::int64_t count = 0;
      {
        std::lock_guard lock(mutex_);
        const auto& stored = store_[r[1]];
        count = static_cast<std::int64_t>(stored.size());
        for (std::int64_t i = (page - 1) * per_page; i < std::min(count, page * per_page); ++i)
          slice.push_back(stored[static_cast<std::size_t>(i)]);
      }
      return list_page(r[1], count, std::move(slice), request, path);
    }
    std::vector<Value> items = records(r[1]);
    if (r[1] == "articles") {
      if (auto labels = query_value(request, "label_names")) {
        std::vector<std::string> wanted;
        std::stringstream split(*labels);
        for (std::string label; std::getline(split, label, ',');) wanted.push_back(label);
        // An article stays when it has at least one of the wanted labels: "a,b" keeps articles
        // labelled a or b. Those without a label list are dropped.
        std::erase_if(items, [&](const Value& item) {
          const Value* names = item.is_map() ? item.as_map().find("label_names") : nullptr;
          if (!names || !names->is_list()) return true;
          for (const auto& n : names->as_list().items)
            if (n.is_string() && std::find(wanted.begin(), wanted.end(), n.as_string()) != wanted.end()) return false;
          return true;
        });
      }
      if (auto sort_by = query_value(request, "sort_by")) {
        const std::string key = *sort_by;
        std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
          const Value* a = x.as_map().find(key);
          const Value* b = y.as_map().find(key);
          // A record without the sort key comes before one that has it, and two without it count
          // as equal, which keeps the ordering consistent as std::stable_sort requires. Ties keep
          // their stored order, though "desc" reverses the finished list and so reverses ties as
          // well.
          if (!a || !b) return b != nullptr;
          return *a < *b;
        });
        if (query_value(request, "sort_order") == std::optional<std::string>("desc"))
          std::reverse(items.begin(), items.end());
      }
    }
    return list(r[1], items, request, path);
  }
  if (std::regex_match(rest, r, one) && method == "GET") {
    const std::string kind = r[1];
    auto found = record(kind, std::stoll(r[2]));
    if (!found) return not_found();
    return json_answer(single(singular(kind), *found));
  }
  if (std::regex_match(rest, r, children)) {
    const std::string parent = r[1];
    const std::string kind = r[3];
    const std::int64_t parent_id = std::stoll(r[2]);
    // Sections belong to categories and articles to sections. The pattern also admits
    // "categories/5/articles" and "sections/5/sections"; for these the two sides differ and the
    // answer is 404.
    if ((parent == "categories") != (kind == "sections")) return not_found();
    const char* link = kind == "sections" ? "category_id" : "section_id";
    if (method == "GET") {
      std::vector<Value> mine;
      // The parent is not looked up for a listing, so an unknown parent gives an empty list, while
      // a create under it is refused below.
      for (const auto& item : records(kind))
        if (int_member(item, link) == parent_id) mine.push_back(item);
      return list(kind, mine, request, path);
    }
    if (method == "POST") {
      if (!record(parent, parent_id)) return not_found();
      const std::string member = singular(kind);
      auto fields = payload(request, member.c_str());
      if (!fields) return invalid(member);
      if (blank(*fields, kind == "articles" ? "title" : "name")) return invalid(kind == "articles" ? "title" : "name");
      // The lambda limits the lock to building and storing the record. The parent lookup above
      // takes the mutex for itself, so it has to come before.
      return json_answer(single(member, [&] {
        std::lock_guard lock(mutex_);
        const std::int64_t id = ++next_id_;
        Value created = Value::map();
        created.as_map().set("id", id);
        for (const auto& [key, value] : fields->as_map()) created.as_map().set(key, value);
        // Set after the client's fields, so the parent in the path wins over one in the body. The
        // URLs and times below override the body in the same way.
        created.as_map().set(Value(link), parent_id);
        if (typography_ && kind == "articles") typeset_body(created);
        created.as_map().set("url", "https://" + host() + "/api/v2/help_center/" + locale + "/" + kind + "/" +
                                        std::to_string(id) + ".json");
        created.as_map().set("html_url", "https://" + host() + "/hc/" + locale + "/" + kind + "/" + std::to_string(id));
        created.as_map().set("created_at", kStamp);
        created.as_map().set("updated_at", kStamp);
        store_[kind].push_back(created);
        return created;
      }()), 201);
    }
  }
  // Categories have no parent in the path, so they are created here with the same order of fields
  // as above. The typography step is absent because it applies to article bodies only.
  if (rest == "categories" && method == "POST") {
    auto fields = payload(request, "category");
    if (!fields) return invalid("category");
    if (blank(*fields, "name")) return invalid("name");
    std::lock_guard lock(mutex_);
    const std::int64_t id = ++next_id_;
    Value created = Value::map();
    created.as_map().set("id", id);
    for (const auto& [key, value] : fields->as_map()) created.as_map().set(key, value);
    created.as_map().set("url", "https://" + host() + "/api/v2/help_center/" + locale + "/categories/" +
                                    std::to_string(id) + ".json");
    created.as_map().set("html_url", "https://" + host() + "/hc/" + locale + "/categories/" + std::to_string(id));
    created.as_map().set("created_at", kStamp);
    created.as_map().set("updated_at", kStamp);
    store_["categories"].push_back(created);
    return json_answer(single("category", created), 201);
  }
  return not_found();
}

}  // namespace vx::test
