#include "backend/zendesk/sync/unified_diff.hpp"

#include <algorithm>
#include <tuple>

namespace vx::zendesk::sync {

std::vector<std::string> split_lines_keepends(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    std::size_t end_len = 0;
    unsigned char c = at(i);
    if (c == '\r') {
      end_len = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      end_len = 1;
    } else if (c == 0xC2 && i + 1 < s.size() && at(i + 1) == 0x85) {
      end_len = 2;
    } else if (c == 0xE2 && i + 2 < s.size() && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
      end_len = 3;
    }
    if (end_len == 0) {
      ++i;
      continue;
    }
    i += end_len;
    out.emplace_back(s.substr(start, i - start));
    start = i;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

namespace {

struct Opcode {
  char tag;  // 'e'qual, 'r'eplace, 'd'elete, 'i'nsert
  std::size_t i1, i2, j1, j2;
};

// Opcodes from a longest common subsequence of whole lines.
std::vector<Opcode> opcodes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::uint32_t>> lcs(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> blocks;  // matching runs
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      if (!blocks.empty() && std::get<0>(blocks.back()) + std::get<2>(blocks.back()) == i &&
          std::get<1>(blocks.back()) + std::get<2>(blocks.back()) == j) {
        ++std::get<2>(blocks.back());
      } else {
        blocks.emplace_back(i, j, 1);
      }
      ++i;
      ++j;
    } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  blocks.emplace_back(n, m, 0);
  std::vector<Opcode> out;
  i = j = 0;
  for (const auto& [ai, bj, size] : blocks) {
    char tag = 0;
    if (i < ai && j < bj) tag = 'r';
    else if (i < ai) tag = 'd';
    else if (j < bj) tag = 'i';
    if (tag != 0) out.push_back({tag, i, ai, j, bj});
    i = ai + size;
    j = bj + size;
    if (size > 0) out.push_back({'e', ai, i, bj, j});
  }
  return out;
}

std::string range(std::size_t start, std::size_t stop) {
  std::size_t beginning = start + 1;
  std::size_t length = stop - start;
  if (length == 1) return std::to_string(beginning);
  if (length == 0) --beginning;
  return std::to_string(beginning) + "," + std::to_string(length);
}

}  // namespace

std::string unified_diff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                         std::string_view from_label, std::string_view to_label, std::size_t n) {
  std::vector<Opcode> codes = opcodes(a, b);
  if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
  if (codes.front().tag == 'e') {
    Opcode& c = codes.front();
    c.i1 = std::max(c.i1, c.i2 > n ? c.i2 - n : 0);
    c.j1 = std::max(c.j1, c.j2 > n ? c.j2 - n : 0);
  }
  if (codes.back().tag == 'e') {
    Opcode& c = codes.back();
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<std::vector<Opcode>> groups;
  std::vector<Opcode> group;
  for (Opcode c : codes) {
    if (c.tag == 'e' && c.i2 - c.i1 > 2 * n) {
      group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(group);
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  if (!group.empty() && !(group.size() == 1 && group[0].tag == 'e')) groups.push_back(group);
  std::string out;
  for (const auto& g : groups) {
    if (out.empty()) {
      out += "--- " + std::string(from_label) + "\n";
      out += "+++ " + std::string(to_label) + "\n";
    }
    out += "@@ -" + range(g.front().i1, g.back().i2) + " +" + range(g.front().j1, g.back().j2) + " @@\n";
    for (const Opcode& c : g) {
      if (c.tag == 'e') {
        for (std::size_t k = c.i1; k < c.i2; ++k) out += " " + a[k];
        continue;
      }
      if (c.tag == 'r' || c.tag == 'd') {
        for (std::size_t k = c.i1; k < c.i2; ++k) out += "-" + a[k];
      }
      if (c.tag == 'r' || c.tag == 'i') {
        for (std::size_t k = c.j1; k < c.j2; ++k) out += "+" + b[k];
      }
    }
  }
  return out;
}

}  // namespace vx::zendesk::sync
