#pragma once
// The pieces a formula text is split into, as the public Expression keeps
// them: free of Python types, so including expression.hpp stays cheap.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::formula {

// The marker parts the operator evaluator looks for, one bit each.
[[nodiscard]] std::uint32_t marker_bit_of(std::string_view text) noexcept;

// One part of a part list. The slot remembers the cached analysis of the
// part's text, so a formula evaluated over many records looks each text up
// once; the marker bit says at once which operator word the part is.
struct Part {
  std::string text;
  // The analysis (a TermInfo), kept untyped: TermInfo holds Python objects
  // and so shares pybind11's hidden visibility, while parts are public.
  mutable std::atomic<const void*> info{nullptr};
  std::uint32_t marker = 0;

  explicit Part(std::string t) : text(std::move(t)), marker(marker_bit_of(text)) {}
  Part(const Part& o) : text(o.text), info(o.info.load(std::memory_order_relaxed)), marker(o.marker) {}
  Part& operator=(const Part& o) {
    text = o.text;
    info.store(o.info.load(std::memory_order_relaxed), std::memory_order_relaxed);
    marker = o.marker;
    return *this;
  }
  friend bool operator==(const Part& p, std::string_view s) { return p.text == s; }
};
using PartList = std::vector<Part>;
using PartSpan = std::span<const Part>;

}  // namespace vx::formula
