/*
 * Gives each engine test its own article tree, configuration and fake help centre, joined by a
 * real client. SetUp prepares the tree and opens the client; a test then writes files, puts
 * records into the fake, builds an engine and looks at the files, requests, records and log rows
 * it leaves. The engine works on the same client, folder and fake that the helpers read, so a test
 * sees its effects directly. The log is shared by the whole process, so a test takes a mark before
 * the step whose messages it checks.
 */
#pragma once
// An article tree in a temporary folder, a configuration over it and the
// fake help centre, for the engine's tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/zendesk/client.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/frontmatter.hpp"
#include "backend/zendesk/sync/yaml.hpp"
#include "support/fake_help_centre.hpp"
#include "support/temp_dir.hpp"

namespace vx::zendesk::sync::test {

namespace fs = std::filesystem;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vx::test::isolate_process_data_root();
    hc.add("permission_groups", vx::json::parse(R"({"id": 7, "name": "Everyone"})"));
    root = resolve_path(dir.path());
    config_path = root / "zendesk-sync.yaml";
    // This file is never parsed here: the configuration comes from make_config, and the file gives
    // the engine a real path to start from.
    vx::test::write_file(config_path, "# the configuration lives beside the tree\n");
    config = make_config(
        "categories:\n- name: Guides\n  directory: guides\n  sections:\n  - {name: Basics, directory: basics}\n");
    // Must match the directories named in the configuration above, under the default article
    // directory "./articles".
    section_dir = root / "articles/guides/basics";
    fs::create_directories(section_dir);
    open_client();
  }

  // Calling this again destroys the previous client. An engine made earlier still points to that
  // one, so build a new engine afterwards.
  void open_client() {
    client = std::make_unique<ZendeskHelpCenterClient>(hc.subdomain(), hc.credentials(), hc.client_options());
    client->open();
  }

  // The text is appended at the top level of the YAML, so it must start at column 0 and not repeat
  // subdomain or auth. A text that fails validation throws.
  static SyncConfig make_config(const std::string& rest) {
    return SyncConfig::from_value(yaml::load("subdomain: acme\nauth: {oauth_token: t}\n" + rest));
  }

  // The engine gets a plain pointer; the fixture keeps ownership of the client, which must outlive
  // the engine.
  std::unique_ptr<SyncEngine> engine() { return std::make_unique<SyncEngine>(config, config_path, client.get()); }

  void write(const std::string& name, const std::string& text) { vx::test::write_file(section_dir / name, text); }
  [[nodiscard]] std::string read(const std::string& name) const { return vx::test::read_file(section_dir / name); }

  // "METHOD path" of every request the fake saw from `from` on.
  [[nodiscard]] std::vector<std::string> requests(std::size_t from = 0) const {
    // `from` is an index into the full request list, so the number of requests before a step
    // selects just the requests that step makes.
    std::vector<std::string> out;
    auto all = hc.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      out.push_back(all[i].method + " " + vx::test::FakeHelpCentre::path_of(all[i]));
    }
    return out;
  }

  [[nodiscard]] std::vector<Value> articles() const { return hc.records("articles"); }

  // Messages logged since the mark (of one level, "INFO", "WARNING", ..., when given).
  [[nodiscard]] static std::size_t log_mark() {
    // The mark is a row count, so it must use the same filter as logged_since; otherwise the index
    // would point at another row.
    return vx::logger.get().rows(LogLevel::DEBUG, std::nullopt, std::nullopt).size();
  }
  [[nodiscard]] static std::vector<std::string> logged_since(std::size_t mark, const std::string& level = "") {
    auto rows = vx::logger.get().rows(LogLevel::DEBUG, std::nullopt, std::nullopt);
    std::vector<std::string> out;
    for (std::size_t i = mark; i < rows.size(); ++i) {
      // A row without a level counts as "" and is returned only when no level is asked for.
      if (level.empty() || rows[i].log_level.value_or("") == level) out.push_back(rows[i].message.value_or(""));
    }
    return out;
  }

  static std::vector<SyncAction> actions(const std::vector<SyncItem>& items) {
    std::vector<SyncAction> out;
    for (const auto& item : items) out.push_back(item.action);
    return out;
  }

  // Members are destroyed in reverse order, so the client goes before the folder and the fake help
  // centre it talks to.
  vx::test::FakeHelpCentre hc;
  vx::test::TempDir dir;
  fs::path root;
  fs::path config_path;
  fs::path section_dir;
  SyncConfig config;
  std::unique_ptr<ZendeskHelpCenterClient> client;
};

// An article as the help centre lists it, in en-us.
inline Value article_record(std::int64_t id, std::int64_t section_id, const std::string& title, const std::string& body,
                            std::int64_t position = 0) {
  Value r = Value::map();
  r.as_map().set("id", id);
  r.as_map().set("section_id", section_id);
  r.as_map().set("title", title);
  r.as_map().set("body", body);
  r.as_map().set("position", position);
  r.as_map().set("locale", "en-us");
  return r;
}

}  // namespace vx::zendesk::sync::test
