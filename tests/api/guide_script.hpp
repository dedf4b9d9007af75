#pragma once
// The guides under docs/ as their readers run them: every ```sh block of a
// guide, in order, in one bash (so the shell variables one block sets are
// there for the next), with the variables the guide sets at its top given
// the test's values; and the answer the guide shows after a command (the
// ```json or ```text block right after it) held against what the command
// printed.
//
// A shown JSON answer is a pattern: an object names the members that must be
// there with those values (others may be too), an array must have exactly
// those elements, and the text "..." stands for any value; inside a longer
// text, "..." stands for any run of characters. A shown text answer must
// match the printed lines, blank lines aside, one by one: a line "..."
// stands for any number of lines, and "..." inside a line for any run of
// characters.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace vx::test::guide {

struct Block {
  std::string lang;
  std::string text;
  int line = 0;  // of the opening fence, 1-based
};

struct Step {
  Block command;
  std::optional<Block> answer;
};

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fenced code blocks of a Markdown text, in order.
inline std::vector<Block> fenced_blocks(const std::string& markdown) {
  std::vector<Block> out;
  std::istringstream in(markdown);
  std::string line;
  int number = 0;
  std::optional<Block> open;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (open) {
        out.push_back(std::move(*open));
        open.reset();
      } else {
        open = Block{line.substr(3), "", number};
      }
      continue;
    }
    if (open) open->text += line + "\n";
  }
  return out;
}

// Each ```sh block, with the ```json or ```text block that follows it as
// its answer.
inline std::vector<Step> runnable_steps(const std::string& markdown) {
  const std::vector<Block> blocks = fenced_blocks(markdown);
  std::vector<Step> steps;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].lang != "sh") continue;
    Step step{blocks[i], std::nullopt};
    if (i + 1 < blocks.size() && (blocks[i + 1].lang == "json" || blocks[i + 1].lang == "text")) {
      step.answer = blocks[i + 1];
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// The first line "NAME=..." of the commands becomes "NAME=<value>" (the
// value quoted for the shell). False when no command sets NAME.
inline bool set_variable(std::vector<Step>& steps, const std::string& name, const std::string& value) {
  std::string quoted = "'";
  for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  for (auto& step : steps) {
    std::string& text = step.command.text;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::size_t stop = end == std::string::npos ? text.size() : end;
      if (text.compare(at, name.size() + 1, name + "=") == 0) {
        text.replace(at, stop - at, name + "=" + quoted);
        return true;
      }
      at = stop + 1;
    }
  }
  return false;
}

struct Run {
  int status = -1;
  std::vector<std::string> outputs;  // what each step printed
  std::string err;
};

// The steps run in order in one bash that stops at the first failing
// command; at most `seconds` for all of them.
inline Run run(const std::vector<Step>& steps, const std::vector<std::pair<std::string, std::string>>& env,
               int seconds = 600) {
  const std::string marker = "@@vx-guide-step@@";
  std::string script = "set -e -o pipefail\n";
  for (const auto& step : steps) script += "printf '\\n%s\\n' '" + marker + "'\n" + step.command.text;
  ChildProcess shell("/usr/bin/timeout", {std::to_string(seconds), "/bin/bash", "-c", script}, env);
  shell.close_stdin();
  const ChildResult done = shell.wait();
  Run out{done.status, {}, done.err};
  const std::string line = "\n" + marker + "\n";
  std::size_t at = done.out.find(line);
  while (at != std::string::npos) {
    const std::size_t from = at + line.size();
    const std::size_t next = done.out.find(line, from);
    out.outputs.push_back(done.out.substr(from, next == std::string::npos ? std::string::npos : next - from));
    at = next;
  }
  return out;
}

// Whether `text` matches `pattern`, where "..." stands for any run of
// characters.
inline bool glob_match(std::string_view pattern, std::string_view text) {
  const std::string_view wild = "...";
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t hit = pattern.find(wild, at);
    pieces.push_back(pattern.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) break;
    at = hit + wild.size();
  }
  if (pieces.size() == 1) return pattern == text;
  if (text.substr(0, pieces.front().size()) != pieces.front()) return false;
  std::size_t at = pieces.front().size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t hit = text.find(pieces[i], at);
    if (hit == std::string_view::npos) return false;
    at = hit + pieces[i].size();
  }
  const std::string_view last = pieces.back();
  return text.size() >= at + last.size() && text.substr(text.size() - last.size()) == last;
}

// Why `actual` does not match the shown JSON `shown`, or nothing.
inline std::optional<std::string> json_mismatch(const nlohmann::ordered_json& shown, const nlohmann::ordered_json& actual,
                                                const std::string& where = "$") {
  if (shown.is_string()) {
    const std::string pattern = shown.get<std::string>();
    if (pattern == "...") return std::nullopt;
    if (actual.is_string() && glob_match(pattern, actual.get<std::string>())) return std::nullopt;
    return where + ": shown " + shown.dump() + ", answered " + actual.dump();
  }
  if (shown.is_object()) {
    if (!actual.is_object()) return where + ": shown an object, answered " + actual.dump();
    for (const auto& [key, value] : shown.items()) {
      if (!actual.contains(key)) return where + "." + key + ": missing from " + actual.dump();
      if (auto why = json_mismatch(value, actual.at(key), where + "." + key)) return why;
    }
    return std::nullopt;
  }
  if (shown.is_array()) {
    if (!actual.is_array() || actual.size() != shown.size()) {
      return where + ": shown " + shown.dump() + ", answered " + actual.dump();
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (auto why = json_mismatch(shown[i], actual[i], where + "[" + std::to_string(i) + "]")) return why;
    }
    return std::nullopt;
  }
  if (shown == actual) return std::nullopt;
  return where + ": shown " + shown.dump() + ", answered " + actual.dump();
}

inline std::vector<std::string> non_blank_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Whether the lines `actual` from `a` on match the shown lines from `s` on.
inline bool lines_match(const std::vector<std::string>& shown, std::size_t s, const std::vector<std::string>& actual,
                        std::size_t a) {
  if (s == shown.size()) return a == actual.size();
  if (shown[s] == "...") {
    for (std::size_t skip = a; skip <= actual.size(); ++skip) {
      if (lines_match(shown, s + 1, actual, skip)) return true;
    }
    return false;
  }
  return a < actual.size() && glob_match(shown[s], actual[a]) && lines_match(shown, s + 1, actual, a + 1);
}

// Why what a step printed does not match the answer the guide shows, or
// nothing.
inline std::optional<std::string> answer_mismatch(const Block& answer, const std::string& printed) {
  if (answer.lang == "json") {
    const auto shown = nlohmann::ordered_json::parse(answer.text, nullptr, false);
    if (shown.is_discarded()) return "the answer shown is not JSON";
    const auto actual = nlohmann::ordered_json::parse(printed, nullptr, false);
    if (actual.is_discarded()) return "the command printed no JSON:\n" + printed;
    return json_mismatch(shown, actual);
  }
  if (lines_match(non_blank_lines(answer.text), 0, non_blank_lines(printed), 0)) return std::nullopt;
  return "shown:\n" + answer.text + "printed:\n" + printed;
}

// Runs the guide `file` with each of `variables` set, and fails the test at
// every command that stopped the guide or answered otherwise than shown.
// `env` is added to the shell's environment.
inline void expect_runs_as_shown(const std::filesystem::path& file,
                                 const std::vector<std::pair<std::string, std::string>>& variables,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<Step> steps = runnable_steps(read_text(file));
  ASSERT_FALSE(steps.empty()) << file;
  for (const auto& [name, value] : variables) ASSERT_TRUE(set_variable(steps, name, value)) << name << " in " << file;
  // The guide's curl talks to loopback only, whatever proxy the
  // environment names.
  env.emplace_back("no_proxy", "localhost,127.0.0.1");
  env.emplace_back("NO_PROXY", "localhost,127.0.0.1");
  const Run done = run(steps, env);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i >= done.outputs.size()) {
      if (i == 0) {
        ADD_FAILURE() << file.filename().string() << ": no command ran (status " << done.status << "): " << done.err;
      } else {
        ADD_FAILURE() << file.filename().string() << ": the commands stopped in the block of line "
                      << steps[i - 1].command.line << " (status " << done.status << "):\n"
                      << done.outputs.back() << "\n" << done.err;
      }
      return;
    }
    if (!steps[i].answer) continue;
    const auto why = answer_mismatch(*steps[i].answer, done.outputs[i]);
    EXPECT_FALSE(why) << file.filename().string() << ": the block of line " << steps[i].command.line
                      << " answered otherwise than shown at line " << steps[i].answer->line << ": "
                      << why.value_or("") << "\n" << done.err;
  }
  EXPECT_EQ(done.status, 0) << done.err;
}

}  // namespace vx::test::guide
