#pragma once
// A stand-in help centre on the fixture service: the REST paths the
// help-centre client calls (categories, sections, articles and their
// translations, article attachments with their content URLs, Guide
// permission groups), over real TLS under real host names.
//
// Its store is fed from JSON shaped like the help centre's own payloads
// (tests/fixtures/help_centre/), it pages listings, checks Basic or bearer
// credentials, keeps every request in the fixture service's journal, and
// plays scripted answers (429s, error bodies, bad records) before the
// store answers.
//
//   FakeHelpCentre hc;
//   hc.load_file(fixture("help_centre/store.json"));
//   ZendeskHelpCenterClient client(hc.subdomain(), hc.credentials(), hc.client_options());
//   auto open = client.scope();
//   ... client.list_categories() ...
//   hc.requests()  // what arrived, in order
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/zendesk/client.hpp"
#include "support/fixture_service.hpp"

namespace vx::test {

class FakeHelpCentre {
 public:
  struct Options {
    std::string subdomain = "acme";
    std::string domain = "helpcentre.test";
    // Credentials it accepts: Basic "<email>/token:<api_token>", or
    // "Bearer <oauth_token>" when that is set.
    std::string email = "agent@acme.test";
    std::string api_token = "hc-token-123";
    std::string oauth_token;
    // The host that holds content URLs "on another host".
    std::string other_host = "files.elsewhere.test";
  };

  FakeHelpCentre();
  explicit FakeHelpCentre(Options options);
  FakeHelpCentre(const FakeHelpCentre&) = delete;
  FakeHelpCentre& operator=(const FakeHelpCentre&) = delete;

  [[nodiscard]] const std::string& subdomain() const noexcept { return options_.subdomain; }
  // "acme.helpcentre.test"
  [[nodiscard]] std::string host() const;
  [[nodiscard]] const std::string& other_host() const noexcept { return options_.other_host; }
  // Options that reach this fake: its domain, its authority and the
  // loopback mapping of both host names.
  [[nodiscard]] vx::zendesk::ClientOptions client_options() const;
  [[nodiscard]] vx::zendesk::Credentials credentials() const;

  // The store. `load_json` takes {"categories": [...], "sections": [...],
  // "articles": [...], "attachments": [...], "permission_groups": [...]};
  // each entry is kept as given (so a record the client must refuse can be
  // stored too). An attachment entry may carry "content" (its bytes, as
  // text); its content_url is made when missing.
  void load_json(std::string_view text);
  void load_file(const std::filesystem::path& path);
  void add(const std::string& kind, Value record);
  // A copy of the stored records of `kind` ("categories", "articles", ...).
  [[nodiscard]] std::vector<Value> records(const std::string& kind) const;
  [[nodiscard]] std::optional<Value> record(const std::string& kind, std::int64_t id) const;
  // The stored bytes behind an attachment's content URL.
  void set_content(std::int64_t attachment_id, std::string bytes, std::string content_type);

  // The next requests for `method` `path` (path without query) get these
  // answers in turn, each once, before the store answers again.
  void script(const std::string& method, const std::string& path, std::vector<FixtureAnswer> answers);

  // Changes a stored record in place: an edit made on the help centre's side.
  void edit(const std::string& kind, std::int64_t id, const std::function<void(Value&)>& change);
  // Changes the order (or the set) of the stored records of `kind`, which
  // is the order listings answer in: another writer's work between pages.
  void rearrange(const std::string& kind, const std::function<void(std::vector<Value>&)>& change);
  // The largest page a listing answers, whatever `per_page` asks (a help
  // centre that pages by less than the client asks for).
  void set_max_per_page(std::int64_t most);
  // When on, article bodies are stored the way a help centre's editor
  // typesets them: straight quotes curled, "--" as an em dash, "..." as an
  // ellipsis (outside tags, code and pre).
  void set_typography(bool on);
  // Called with each request of the help centre's host and its number
  // (from 1) before it is answered; returning true drops the request
  // unhandled (the connection is reset), as a run killed there would see it.
  void on_request(std::function<bool(std::size_t number, const FixtureRequest& request)> hook);
  // Called the same way once the store has handled a request; returning
  // true cuts its answer off after the status line and headers: the change
  // is made, but the client never learns its result, as when a connection
  // is lost (or a run aborted) while the answer comes.
  void on_answer(std::function<bool(std::size_t number, const FixtureRequest& request)> hook);

  // Every request that arrived (both host names), in order.
  [[nodiscard]] std::vector<FixtureRequest> requests() const;
  // The path of a request's target, and its query members in order.
  [[nodiscard]] static std::string path_of(const FixtureRequest& request);
  [[nodiscard]] static std::vector<std::pair<std::string, std::string>> query_of(const FixtureRequest& request);

  [[nodiscard]] FixtureService& service() noexcept { return service_; }

 private:
  FixtureAnswer answer(const FixtureRequest& request);
  FixtureAnswer answer_api(const FixtureRequest& request, const std::string& path);
  FixtureAnswer list(const std::string& kind, const std::vector<Value>& items, const FixtureRequest& request,
                     const std::string& path);
  std::pair<std::int64_t, std::int64_t> paging_of(const FixtureRequest& request) const;  // page, per_page
  FixtureAnswer list_page(const std::string& kind, std::int64_t count, std::vector<Value> slice,
                          const FixtureRequest& request, const std::string& path) const;
  std::string content_url(std::int64_t attachment_id, const std::string& file_name, bool other) const;

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Value>> store_;
  std::map<std::int64_t, std::pair<std::string, std::string>> contents_;  // id -> (bytes, type)
  std::map<std::pair<std::string, std::string>, std::deque<FixtureAnswer>> scripts_;
  std::int64_t next_id_ = 900000;
  bool typography_ = false;
  std::atomic<std::int64_t> max_per_page_ = 100;  // read under the lock and outside it
  std::function<bool(std::size_t, const FixtureRequest&)> hook_;
  std::function<bool(std::size_t, const FixtureRequest&)> answer_hook_;
  std::size_t request_count_ = 0;
  // Last, so its threads have stopped before the state they answer from goes.
  FixtureService service_;
};

}  // namespace vx::test
