#pragma once
// Local article files whose Markdown nests thousands deep: the first two
// render to HTML deeper than a pull converts, the last two (brackets and
// emphasis the renderer does not nest) to shallow HTML.
#include <string>
#include <vector>

namespace vx::zendesk::sync::test {

struct DeepFile {
  std::string name;   // the file's name in its section
  std::string title;
  std::string text;   // the whole file
  std::string depth;  // how deep its HTML nests, as an error gives it; "" when a pull takes it
};

inline std::vector<DeepFile> deep_files() {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string list;
  for (int i = 0; i < 3000; ++i) list += std::string(2 * static_cast<std::size_t>(i), ' ') + "- item " + std::to_string(i) + "\n";
  auto file = [](const std::string& title, const std::string& body) { return "---\ntitle: " + title + "\n---\n" + body; };
  return {
      {"01.bq.md", "Deep bq", file("Deep bq", repeat("> ", 10000) + "quoted\n"), "10003"},
      {"02.list.md", "Deep list", file("Deep list", list), "6002"},
      {"03.brackets.md", "Deep brackets", file("Deep brackets", repeat("[", 10000) + "x" + repeat("](u)", 10000) + "\n"), ""},
      {"04.emph.md", "Deep emph", file("Deep emph", repeat("*_", 5000) + "x" + repeat("_*", 5000) + "\n"), ""},
  };
}

}  // namespace vx::zendesk::sync::test
