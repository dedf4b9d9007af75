/*
 * Runs the command line of the sync tool: parses the arguments, picks one command and turns its
 * outcome into an exit status. Each command loads the configuration first; all but the section
 * listing then lock the article folder before they build the engine, and those that go online make
 * a client, open its scope and hook it to the interrupt token. The console carries the streams,
 * the prompt and the token they share. Status 0 is success, 1 a failure or something left
 * unsettled, 2 bad arguments and 130 an interrupt.
 */
#include "backend/zendesk/sync/cli/commands.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include "backend/core/errors.hpp"
#include "backend/zendesk/exceptions.hpp"
#include "backend/zendesk/sync/cli/printing.hpp"
#include "backend/zendesk/sync/config_loader.hpp"
#include "backend/zendesk/sync/engine.hpp"
#include "backend/zendesk/sync/links.hpp"
#include "backend/zendesk/sync/text.hpp"
#include "backend/zendesk/sync/validator.hpp"

namespace vx::zendesk::sync::cli {

namespace {

// Counts a stop and an abort alike; without a token nothing counts as interrupted.
bool interrupt_requested(const Console& console) {
  return console.token != nullptr && (console.token->stop_requested() || console.token->abort_requested());
}

// Ends a transfer in progress when the user interrupts.
void watch_interrupts(ZendeskHelpCenterClient& client, const Console& console) {
  if (console.token == nullptr) return;
  // Only an abort trips this check; a mere stop request does not. The token is captured by itself,
  // so the callback keeps no reference to the console.
  client.set_abort_check([token = console.token] { return token->abort_requested(); });
}

// Checks the links with the tool's network settings and returns the result unprinted. One timeout
// value limits both connecting and inactivity, and a stop request is enough to make the
// interrupted callback true.
LinkValidationResult run_link_validation(const SyncConfig& config, const std::string& config_path,
                                         ZendeskHelpCenterClient& client, const ToolSettings& settings,
                                         Console& console) {
  ExternalCheckOptions options;
  options.connect_timeout = settings.link_timeout;
  options.inactivity_timeout = settings.link_timeout;
  options.extra_ca_file = settings.extra_ca_file;
  options.connect_to = settings.connect_to;
  options.interrupted = [&console] { return interrupt_requested(console); };
  LinkValidator validator(config, client, options, config_path);
  std::function<void(std::int64_t, std::int64_t)> progress;
  if (console.progress) {
    progress = [&console](std::int64_t done, std::int64_t total) {
      console.err << "\r\x1b[KChecking links: " << done << "/" << total << std::flush;
    };
  }
  // Runs on a throw as well, so that a message printed next does not land behind a half-drawn
  // count.
  struct EraseLine {
    Console& console;
    ~EraseLine() {
      if (console.progress) console.err << "\r\x1b[K" << std::flush;
    }
  } erase{console};
  return validator.validate_all(progress);
}

}  // namespace

// A variable set to an empty string counts as unset: the domain then falls back to
// kHelpCentreDomain, and the other two settings keep their defaults.
ToolSettings ToolSettings::from_environment() {
  ToolSettings s;
  const char* domain = std::getenv("VX_HELPCENTRE_DOMAIN");
  s.domain = domain != nullptr && *domain != '\0' ? domain : std::string(kHelpCentreDomain);
  if (const char* ca = std::getenv("VX_HELPCENTRE_CA_FILE"); ca != nullptr && *ca != '\0') s.extra_ca_file = ca;
  if (const char* map = std::getenv("VX_HELPCENTRE_CONNECT_TO"); map != nullptr) {
    std::string_view rest(map);
    while (!rest.empty()) {
      // Splits at commas and drops empty entries: "a,,b" yields a and b. Without a comma, find
      // gives npos, substr takes all that is left, and rest is emptied to end the loop.
      std::size_t comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      if (!entry.empty()) s.connect_to.emplace_back(entry);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return s;
}

// An OAuth token wins over email and API token; those two are then left empty, so a single kind of
// credential reaches the placeholder check and the client.
ClientArgs make_client_kwargs(const SyncConfig& config) {
  ClientArgs args;
  args.subdomain = config.subdomain;
  if (!config.auth.oauth_token.empty()) {
    args.oauth_token = config.auth.oauth_token.get_secret_value();
    return args;
  }
  args.email = config.auth.email;
  args.api_token = config.auth.api_token.get_secret_value();
  return args;
}

namespace {

// A credential still holding a "${NAME}" whose variable is unset would be
// sent as those characters and answered with a bare 401: said as what it is
// before any request.
void refuse_unset_placeholders(const ClientArgs& args) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"auth.oauth_token", &args.oauth_token}, {"auth.email", &args.email}, {"auth.api_token", &args.api_token}};
  for (const auto& [field, value] : fields) {
    // The search goes on past each placeholder, so with A set and B unset, "${A}${B}" passes the
    // first and is refused for B. An opening with no closing brace after it ends the search.
    for (std::size_t open = value->find("${"); open != std::string::npos; open = value->find("${", open + 2)) {
      const std::size_t close = value->find('}', open + 2);
      if (close == std::string::npos) break;
      const std::string name = value->substr(open + 2, close - open - 2);
      // A variable that is set, even to nothing, is let through. A name with a NUL in it is
      // skipped, since getenv would read it only up to there.
      if (name.empty() || name.find('\0') != std::string::npos || std::getenv(name.c_str()) != nullptr) continue;
      throw ValueError(std::string(field) + " is '${" + name + "}', but the environment variable " + name +
                       " is not set");
    }
  }
}

}  // namespace

std::unique_ptr<ZendeskHelpCenterClient> make_client(const SyncConfig& config, const ToolSettings& settings) {
  ClientArgs args = make_client_kwargs(config);
  refuse_unset_placeholders(args);
  ClientOptions options;
  options.locale = config.locale;
  options.domain = settings.domain;
  options.extra_ca_file = settings.extra_ca_file;
  options.connect_to = settings.connect_to;
  return std::make_unique<ZendeskHelpCenterClient>(
      args.subdomain, Credentials{.email = args.email, .api_token = args.api_token, .oauth_token = args.oauth_token},
      options);
}

// Prints each category with its sections indented below it, as they are read. A name that is not
// UTF-8 throws part-way, so the lines written before it have already gone out.
int list_sections(const std::string& config_path, const ToolSettings& settings, Console& console) {
  SyncConfig config = SyncConfig::from_yaml(config_path);
  auto client = make_client(config, settings);
  auto open = client->scope();
  watch_interrupts(*client, console);
  auto categories = client->list_categories();
  while (auto category = categories.next()) {
    if (auto bad = text::name_not_utf8("category", category->id, category->name)) throw ZendeskListingError(*bad);
    console.out << "Category: " << category->name << " (ID: " << category->id << ")\n";
    auto sections = client->list_sections({.category_id = category->id});
    while (auto section = sections.next()) {
      if (auto bad = text::name_not_utf8("section", section->id, section->name)) throw ZendeskListingError(*bad);
      console.out << "  Section: " << section->name << " (ID: " << section->id << ")\n";
    }
  }
  console.out << "\n";
  return 0;
}

// Gives the engine a null client, so this path never comes to the placeholder check. The lock is
// declared before the engine and is therefore released after it.
int rehash(const std::string& config_path, Console& console) {
  SyncConfig config = SyncConfig::from_yaml(config_path);
  TreeLock lock(config.resolve_article_dir(config_path));
  SyncEngine engine(config, config_path, nullptr);
  std::int64_t count = engine.rehash();
  console.out << "Rehashed " << count << " article(s).\n";
  return 0;
}

int validate_links(const std::string& config_path, const ToolSettings& settings, Console& console) {
  SyncConfig config = SyncConfig::from_yaml(config_path);
  // The hierarchy it resolves may be created online.
  TreeLock lock(config.resolve_article_dir(config_path));
  // Declared outside the block so that the report is printed once the engine, the scope and the
  // client are gone, while the lock is still held.
  LinkValidationResult result;
  {
    auto client = make_client(config, settings);
    auto open = client->scope();
    watch_interrupts(*client, console);
    SyncEngine engine(config, config_path, client.get());
    engine.resolve_hierarchy();
    result = run_link_validation(config, config_path, *client, settings, console);
  }
  print_validation_result(result, console.out);
  return result.all_valid() ? 0 : 1;
}

// Plans, settles conflicts, executes, then validates links, in that order. With plan_only it
// returns after the report, before any prompt or execution; verbose only adds the item lines.
int run_sync(const std::string& config_path, bool plan_only, bool verbose, bool skip_link_validation,
             const ToolSettings& settings, Console& console) {
  SyncConfig config = SyncConfig::from_yaml(config_path);
  // A plan resolves the hierarchy too, which may create it online.
  TreeLock lock(config.resolve_article_dir(config_path));
  auto client = make_client(config, settings);
  auto open = client->scope();
  watch_interrupts(*client, console);
  SyncEngine engine(config, config_path, client.get());
  std::vector<SyncItem> items = engine.plan();
  if (verbose || plan_only) {
    for (const auto& item : items) console.out << format_item(item) << "\n";
  }
  auto is_conflict = [](const SyncItem& item) { return item.action == SyncAction::CONFLICT; };
  if (plan_only) {
    print_plan_summary(items, console.out);
    // An item that cannot be carried out is an error the sync would end
    // with status 1 for; the plan that lists it says the same.
    auto is_error = [](const SyncItem& item) { return !item.error.empty(); };
    // So is a configured category or section the help centre does not know.
    for (const auto& skipped : engine.skipped_hierarchy()) console.out << "Error: " << skipped << "\n";
    // A plan of ten creations without errors gives 0; one conflict, one item error or one skipped
    // category besides gives 1.
    const bool held = std::any_of(items.begin(), items.end(), is_conflict) ||
                      std::any_of(items.begin(), items.end(), is_error) || !engine.skipped_hierarchy().empty();
    return held ? 1 : 0;
  }
  // These point into items, so the vector must not grow or be moved until the conflicts are
  // settled. The move into execute ends their use.
  std::vector<SyncItem*> conflicts;
  for (auto& item : items) {
    if (is_conflict(item)) conflicts.push_back(&item);
  }
  if (!conflicts.empty() && !console.interactive) {
    // Without a terminal no answer can be asked for: a script or a pipe
    // would end the walk at its first prompt and the whole run with it.
    console.out << "\n" << conflicts.size()
                << " conflict(s) detected. Choosing a side needs a terminal; run the sync at one to settle "
                   "them.\n\n";
    for (const SyncItem* item : conflicts) console.out << format_item(*item) << "\n";
    // The run carries on: the unsettled items go to execute with the rest, and a conflict counted
    // there makes the status 1.
    console.out << "\n" << conflicts.size() << " conflict(s) left unresolved.\n";
  } else if (!conflicts.empty()) {
    console.out << "\n" << conflicts.size() << " conflict(s) detected. Resolve each one:\n\n";
    for (const SyncItem* item : conflicts) console.out << format_item(*item) << "\n";
    // An interrupt ends the walk at the prompt it lands on, whether the read
    // failed or still returned a line: a line typed after Ctrl-C is no
    // answer, and a merge whose pause was interrupted has not happened.
    InputFn input = [&console](const std::string& prompt) {
      std::string line;
      try {
        line = console.input(prompt);
      } catch (...) {
        if (interrupt_requested(console)) throw Interrupted("Interrupted.");
        throw;
      }
      if (interrupt_requested(console)) throw Interrupted("Interrupted.");
      return line;
    };
    std::size_t resolved = resolve_conflicts(engine, conflicts, input, console.out);
    if (std::size_t remaining = conflicts.size() - resolved; remaining != 0)
      console.out << "\n" << remaining << " conflict(s) left unresolved.\n";
    if (resolved != 0) console.out << resolved << " conflict(s) resolved.\n";
  }
  // Raised just for the length of execute and lowered on both ways out, so that a failure does not
  // leave the flag set.
  if (console.executing) console.executing->store(true);
  SyncResult result;
  try {
    result = engine.execute(std::move(items), console.token);
  } catch (...) {
    if (console.executing) console.executing->store(false);
    throw;
  }
  if (console.executing) console.executing->store(false);
  // Set again so that the abort check is in force for the link validation below, whatever execute
  // left on the client.
  watch_interrupts(*client, console);
  console.out << "\nSync complete: " << result.created << " created, " << result.updated_remote << " pushed, "
              << result.updated_local << " pulled, " << result.deleted << " deleted, " << result.relinked
              << " re-linked, " << result.up_to_date << " up to date, " << result.conflicts << " conflict(s)\n";
  if (!result.errors.empty()) {
    console.out << "\n" << result.errors.size() << " error(s):\n";
    for (const auto& error : result.errors) console.out << "  - " << error << "\n";
  }
  // The links can only raise this status: a sync with no errors but one conflict ends with 1 even
  // when every link is valid.
  int exit_code = !result.errors.empty() || result.conflicts != 0 ? 1 : 0;
  if (!skip_link_validation) {
    LinkValidationResult links = run_link_validation(config, config_path, *client, settings, console);
    print_validation_result(links, console.out);
    if (!links.all_valid()) exit_code = 1;
  }
  return exit_code;
}

int main(const std::vector<std::string>& args, const ToolSettings& settings, Console& console) {
  CLI::App app("Sync local Markdown articles with Zendesk Help Center.", kProgramName);
  std::string config;
  bool plan = false, list = false, do_rehash = false, validate = false, skip_links = false, verbose = false;
  app.add_option("config", config, "Path to zendesk-sync.yaml configuration file.")->required();
  app.add_flag("--plan", plan, "Show what would change without executing (dry run).");
  app.add_flag("--list-sections", list, "List all categories and sections from Zendesk, then exit.");
  app.add_flag("--rehash", do_rehash, "Recompute stored content hashes from local files without syncing.");
  app.add_flag("--validate-links", validate, "Run link validation standalone (without syncing).");
  app.add_flag("--skip-link-validation", skip_links, "Skip the automatic link validation step after sync.");
  app.add_flag("-v,--verbose", verbose, "Show per-article details during sync.");
  try {
    // CLI11 takes a vector of arguments from its back, so they go in reversed: --plan a.yaml is
    // passed as a.yaml, --plan.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help is caught ahead of ParseError because CLI11 derives it from that class; the other way
    // round, asking for help would end with status 2.
    console.out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    console.err << "usage: " << kProgramName
                << " [-h] [--plan] [--list-sections] [--rehash] [--validate-links] [--skip-link-validation] [-v] "
                   "config\n"
                << kProgramName << ": error: " << e.what() << "\n";
    return 2;
  }

  auto interrupted = [&] {
    // 130 is the shell's usual status for a program ended by Ctrl-C: 128 plus signal number 2.
    console.out << "\nInterrupted.\n" << std::flush;
    return 130;
  };
  try {
    // The first flag in this order wins: --list-sections with --rehash only lists. --plan, -v and
    // --skip-link-validation count for the sync alone.
    int status = list         ? list_sections(config, settings, console)
                 : do_rehash  ? rehash(config, console)
                 : validate   ? validate_links(config, settings, console)
                              : run_sync(config, plan, verbose, skip_links, settings, console);
    // A command with no point to stop at (the rehash) still ends as
    // interrupted when the user asked for it.
    return interrupt_requested(console) ? interrupted() : status;
  } catch (const Interrupted&) {
    return interrupted();
  } catch (const FileNotFound& e) {
    // A failure after an interrupt may be just its result, so this handler and those below ask
    // first and report the interrupt in place of the error.
    if (interrupt_requested(console)) return interrupted();
    console.err << "Error: " << e.what() << "\n";
  } catch (const ValueError& e) {
    if (interrupt_requested(console)) return interrupted();
    console.err << "Configuration error: " << e.what() << "\n";
  } catch (const ZendeskAPIError& e) {
    if (interrupt_requested(console)) return interrupted();
    console.err << "Zendesk API error: " << e.what() << "\n";
  } catch (const std::exception& e) {
    if (interrupt_requested(console)) return interrupted();
    console.err << "Error: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace vx::zendesk::sync::cli
