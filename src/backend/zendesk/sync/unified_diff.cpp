#include "backend/zendesk/sync/unified_diff.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <unordered_map>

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

struct Block {
  std::size_t i, j, size;
};

// Python difflib's SequenceMatcher over whole lines, without a junk test
// and with its automatic junk on: the longest matching block of the range,
// then the same on each side of it, recursively. Its choice among equally
// long blocks, and its "popular" lines (in a new side of 200 lines or more,
// a line occurring more than 1% + 1 times is never a block's start), decide
// which unified diff comes out, so they are kept exactly. Memory is linear:
// lines become small integers, and the run lengths live in two rows as long
// as the new side.
class Matcher {
 public:
  Matcher(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    ids.reserve(a.size() + b.size());
    auto id_of = [&ids](const std::string& line) {
      return ids.emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
    };
    b_.reserve(b.size());
    for (const auto& line : b) b_.push_back(id_of(line));
    a_.reserve(a.size());
    for (const auto& line : a) a_.push_back(id_of(line));
    b2j_.resize(ids.size());
    for (std::size_t j = 0; j < b_.size(); ++j) b2j_[b_[j]].push_back(static_cast<std::uint32_t>(j));
    if (b_.size() >= 200) {
      const std::size_t most = b_.size() / 100 + 1;
      for (auto& positions : b2j_) {
        if (positions.size() > most) std::vector<std::uint32_t>().swap(positions);
      }
    }
    prev_.assign(b_.size(), Cell{});
    cur_.assign(b_.size(), Cell{});
  }

  std::vector<Block> matching_blocks() {
    std::vector<Block> found;
    std::vector<std::array<std::size_t, 4>> queue{{0, a_.size(), 0, b_.size()}};
    while (!queue.empty()) {
      auto [alo, ahi, blo, bhi] = queue.back();
      queue.pop_back();
      Block m = longest_match(alo, ahi, blo, bhi);
      if (m.size == 0) continue;
      found.push_back(m);
      if (alo < m.i && blo < m.j) queue.push_back({alo, m.i, blo, m.j});
      if (m.i + m.size < ahi && m.j + m.size < bhi) queue.push_back({m.i + m.size, ahi, m.j + m.size, bhi});
    }
    std::sort(found.begin(), found.end(),
              [](const Block& x, const Block& y) { return std::tie(x.i, x.j, x.size) < std::tie(y.i, y.j, y.size); });
    // Adjacent blocks merge into one.
    std::vector<Block> out;
    Block run{0, 0, 0};
    for (const Block& m : found) {
      if (run.i + run.size == m.i && run.j + run.size == m.j) {
        run.size += m.size;
        continue;
      }
      if (run.size > 0) out.push_back(run);
      run = m;
    }
    if (run.size > 0) out.push_back(run);
    out.push_back({a_.size(), b_.size(), 0});
    return out;
  }

 private:
  // A run length of the previous or the current row of a search, valid
  // only when its row number is the one looked for.
  struct Cell {
    std::uint64_t row = 0;
    std::uint32_t length = 0;
  };

  // difflib's find_longest_match: the earliest longest block in a, the
  // earliest in b for it, grown over equal lines at both ends (popular
  // lines included, since they are not junk).
  Block longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    std::size_t besti = alo, bestj = blo, bestsize = 0;
    row_ += 2;  // rows of an earlier search never count as the previous one
    for (std::size_t i = alo; i < ahi; ++i) {
      ++row_;
      const auto& positions = b2j_[a_[i]];
      auto it = std::lower_bound(positions.begin(), positions.end(), static_cast<std::uint32_t>(blo));
      for (; it != positions.end() && *it < bhi; ++it) {
        const std::size_t j = *it;
        std::uint32_t k = 1;
        if (j > 0 && prev_[j - 1].row == row_ - 1) k = prev_[j - 1].length + 1;
        cur_[j] = {row_, k};
        if (k > bestsize) {
          besti = i + 1 - k;
          bestj = j + 1 - k;
          bestsize = k;
        }
      }
      std::swap(prev_, cur_);
    }
    while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize]) {
      ++bestsize;
    }
    return {besti, bestj, bestsize};
  }

  std::vector<std::uint32_t> a_, b_;
  std::vector<std::vector<std::uint32_t>> b2j_;
  std::vector<Cell> prev_, cur_;
  std::uint64_t row_ = 0;
};

std::vector<Opcode> opcodes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<Opcode> out;
  std::size_t i = 0, j = 0;
  for (const Block& m : Matcher(a, b).matching_blocks()) {
    char tag = 0;
    if (i < m.i && j < m.j) tag = 'r';
    else if (i < m.i) tag = 'd';
    else if (j < m.j) tag = 'i';
    if (tag != 0) out.push_back({tag, i, m.i, j, m.j});
    i = m.i + m.size;
    j = m.j + m.size;
    if (m.size > 0) out.push_back({'e', m.i, i, m.j, j});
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
