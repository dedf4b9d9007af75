/*
 * Walks the user through conflicting items: prints a menu, reads one letter and hands the decision
 * to the SyncEngine, which settles the item. resolve_conflicts drives the walk and gets its
 * answers through the InputFn it is given, so it runs on console_input or on another source alike.
 * Viewing the diff leads back to the prompt, while a settled or skipped item leads to the next
 * one. Whether to colour is worked out anew on each use from the environment and standard output.
 * Exceptions from the input or the engine are not caught here and end the walk.
 */
#include "backend/zendesk/sync/cli/conflicts.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/zendesk/sync/cli/printing.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync::cli {

namespace {

const char* const kRed = "\x1b[31m";
const char* const kGreen = "\x1b[32m";
const char* const kCyan = "\x1b[36m";
const char* const kReset = "\x1b[0m";

// A variable that is set but empty counts as unset, so NO_COLOR="" does not switch colour off.
bool set_non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// substr stops at the end of the text, so a line shorter than the prefix compares unequal instead
// of being read past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The length of the line break at `at`, 0 when there is none: Python's
// str.splitlines breaks.
std::size_t break_at(std::string_view s, std::size_t at) {
  // `at` must lie below s.size(), since this byte is read unchecked; the longer breaks test the
  // remaining length first. The cast matters where char is signed: 0xC2 and 0xE2 would be negative
  // there and match nothing.
  unsigned char c = static_cast<unsigned char>(s[at]);
  // "\r\n" is one break of two bytes; counted as two breaks it would give an extra line holding
  // only "\n".
  if (c == '\r') return at + 1 < s.size() && s[at + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  if (c == 0xC2 && at + 1 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x85) return 2;
  if (c == 0xE2 && at + 2 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[at + 2]) == 0xA8 || static_cast<unsigned char>(s[at + 2]) == 0xA9))
    return 3;
  return 0;
}

// "  D " becomes "d". An answer of blanks alone becomes empty, which the menu loop treats as an
// invalid choice. tolower needs the unsigned cast because a negative char other than EOF is
// undefined for it.
std::string trim_lower(std::string s) {
  const char* ws = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A walk that ends during the pause (an interrupt, the end of input)
// leaves the reference file where it is: the user may be half-way through
// the merge and still need it.
void manual_merge(SyncEngine& engine, SyncItem& item, const std::string& title, const InputFn& input,
                  std::ostream& out) {
  // item.local must be set, as it is dereferenced unchecked; resolve_conflicts tests it before
  // calling.
  const fs::path reference = reference_path(item.local->path);
  json::write_file_atomic(reference, engine.get_remote_markdown(item));
  out << "\n  Local file:  " << item.local->path.string() << "\n";
  out << "  Remote ref:  " << reference.string() << "\n";
  out << "  Edit your local file to resolve the conflict.\n";
  out << "  The remote version has been saved to " << reference.filename().string() << " for reference.\n";
  (void)input("\n  Press Enter when done editing...");
  // With the error code, a reference file that is already gone or cannot be deleted does not
  // throw, and the merge still counts as resolved.
  std::error_code ec;
  fs::remove(reference, ec);
  engine.resolve_conflict_after_manual_edit(item);
  out << "  \u2713 Resolved manually: " << title << "\n";
}

}  // namespace

InputFn console_input(std::ostream& out) {
  // The stream is captured by reference and must outlive the returned function.
  return [&out](const std::string& prompt) {
    out << prompt << std::flush;
    std::string line;
    // getline fails only when nothing could be read, so a last line without a break is still
    // returned as an answer.
    if (!std::getline(std::cin, line)) throw RuntimeError("EOF when reading a line");
    return line;
  };
}

fs::path reference_path(const fs::path& local) {
  // Only the last extension is replaced: "faq.md" gives "faq.remote.md" and "faq.v2.md" gives
  // "faq.v2.remote.md".
  fs::path ref = local;
  return ref.replace_extension(".remote.md");
}

std::string conflict_title(const SyncItem& item) {
  if (item.local) return local_title(*item.local);
  if (item.remote) return item.remote->title;
  return "(unknown)";
}

bool supports_color() {
  // Tested first, so NO_COLOR wins when both variables are set.
  if (set_non_empty("NO_COLOR")) return false;
  if (set_non_empty("FORCE_COLOR")) return true;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string colorize_diff(const std::string& diff_text) {
  if (!supports_color()) return diff_text;
  std::string out;
  std::size_t start = 0;
  while (start < diff_text.size()) {
    // `end` stops at the line's break and `br` holds the break's length, or 0 when the text ends
    // without one. In "-a\n+b" the first line has end 2 and br 1, so the next starts at 3; that
    // one runs to 5 with br 0, which ends the loop.
    std::size_t end = start;
    std::size_t br = 0;
    while (end < diff_text.size() && (br = break_at(diff_text, end)) == 0) ++end;
    std::string_view line = std::string_view(diff_text).substr(start, end + br - start);
    // The three-character headers must be tested before the single signs, or "---" would turn red
    // and "+++" green.
    const char* colour = starts_with(line, "@@") || starts_with(line, "---") || starts_with(line, "+++") ? kCyan
                         : starts_with(line, "-")                                                     ? kRed
                         : starts_with(line, "+")                                                     ? kGreen
                                                                                                      : nullptr;
    // The line keeps its own break, so the reset code comes after it and the text is otherwise
    // unchanged.
    if (colour) out.append(colour).append(line).append(kReset);
    else out.append(line);
    start = end + br;
  }
  return out;
}

void print_conflict_menu(const std::string& title, std::size_t index, std::size_t total, std::ostream& out) {
  // The rule's character takes several bytes in UTF-8, so it is appended as a string; the
  // std::string fill constructor repeats a single char only.
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "\u2500";
  out << "\n" << rule << "\n";
  out << "  Conflict " << index << "/" << total << ": " << title << "\n";
  out << rule << "\n";
  out << "  [d] View diff         \u2014 show differences between local and remote\n";
  out << "  [r] Pull remote       \u2014 accept the remote version (overwrites local file)\n";
  out << "  [l] Push local        \u2014 accept your local version (overwrites remote)\n";
  out << "  [m] Merge manually    \u2014 edit the file yourself, then continue\n";
  out << "  [s] Skip              \u2014 leave unresolved for now\n";
}

std::size_t resolve_conflicts(SyncEngine& engine, const std::vector<SyncItem*>& conflicts, const InputFn& input,
                              std::ostream& out) {
  std::size_t resolved = 0;
  for (std::size_t i = 0; i < conflicts.size(); ++i) {
    SyncItem& item = *conflicts[i];
    // Taken before the item is settled, so the closing message names the article as the menu did
    // even if its title changes meanwhile.
    const std::string title = conflict_title(item);
    print_conflict_menu(title, i + 1, conflicts.size(), out);
    // `continue` asks again for the same item without reprinting the menu; reaching the `break` at
    // the bottom moves on to the next item.
    for (;;) {
      const std::string choice = trim_lower(input("\n  Choice [d/r/l/m/s]: "));
      if (choice == "d") {
        const std::string diff = engine.get_conflict_diff(item);
        if (diff.empty()) {
          out << "  (no diff available)\n";
          continue;
        }
        out << "\n";
        if (supports_color()) {
          out << "  " << kRed << "---" << kReset << " (red)    = local file\n";
          out << "  " << kGreen << "+++" << kReset << " (green)  = zendesk remote\n";
        } else {
          out << "  --- = local file\n  +++ = zendesk remote\n";
        }
        out << "\n" << colorize_diff(diff) << "\n";
        continue;
      }
      if (choice == "r") {
        engine.resolve_conflict_as_pull(item);
        out << "  \u2713 Pulled remote version for: " << title << "\n";
        // Counted only after the engine call returns, so a call that throws is never counted.
        ++resolved;
      } else if (choice == "l") {
        engine.resolve_conflict_as_push(item);
        out << "  \u2713 Pushed local version for: " << title << "\n";
        ++resolved;
      } else if (choice == "m") {
        // An item without a local file is left unresolved and uncounted, and the walk moves on.
        if (!item.local) {
          out << "  Cannot merge \u2014 no local file available.\n";
        } else {
          manual_merge(engine, item, title, input, out);
          ++resolved;
        }
      } else if (choice == "s") {
        out << "  \u2013 Skipped: " << title << "\n";
      } else {
        out << "  Invalid choice. Enter d, r, l, m, or s.\n";
        continue;
      }
      break;
    }
  }
  return resolved;
}

}  // namespace vx::zendesk::sync::cli
