#pragma once
// Settling a plan's conflicts at the console, one by one: view the diff,
// pull, push, merge by hand beside a reference copy of the remote version,
// or skip. Only the items' planned actions change; execution does the rest.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "backend/zendesk/sync/engine.hpp"

namespace vx::zendesk::sync::cli {

// Takes a prompt, returns the typed line without its break; throws at the
// end of input.
using InputFn = std::function<std::string(const std::string& prompt)>;

// The console: the prompt to `out`, flushed, then one line of standard
// input; vx::RuntimeError "EOF when reading a line" at its end.
[[nodiscard]] InputFn console_input(std::ostream& out);

[[nodiscard]] std::string conflict_title(const SyncItem& item);

// NO_COLOR (non-empty) says no, FORCE_COLOR (non-empty) says yes, else
// whether standard output is a terminal.
[[nodiscard]] bool supports_color();

// Hunk markers and headers cyan, removed lines red, added lines green.
[[nodiscard]] std::string colorize_diff(const std::string& diff_text);

void print_conflict_menu(const std::string& title, std::size_t index, std::size_t total, std::ostream& out);

// Walks `conflicts` in order; returns how many were pulled, pushed or
// merged by hand. A failure (end of input, an interrupt) ends the walk; a
// reference file written for a merge it ended stays on disk.
std::size_t resolve_conflicts(SyncEngine& engine, const std::vector<SyncItem*>& conflicts, const InputFn& input,
                              std::ostream& out);

// "<dir>/<stem>.remote.md" beside the local file.
[[nodiscard]] std::filesystem::path reference_path(const std::filesystem::path& local);

}  // namespace vx::zendesk::sync::cli
