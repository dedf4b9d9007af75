/*
 * Compiles each pattern twice, as given and wrapped to reach the end of the text, and sends every
 * kind of match through run(). Its option bits select the whole text (1), an anchored start (2) or
 * no repeated UTF-8 check (4). find_all calls run() from one match to the next, and replace_all
 * builds its result from that list. The groups of a match are views into the searched text, so
 * that text must outlive them.
 */
#include "backend/zendesk/sync/regex.hpp"

// Must stand before the include: pcre2.h maps its generic names to the 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "backend/core/errors.hpp"

namespace vx::zendesk::sync {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_code* anchored_full = nullptr;  // the pattern wrapped to match the whole text
  ~Impl() {
    // Freeing null does nothing, so when the second compile throws, the first pattern is still
    // released here.
    pcre2_code_free(code);
    pcre2_code_free(anchored_full);
  }
};

namespace {

pcre2_code* compile(std::string_view pattern, unsigned flags) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & Regex::DotAll) options |= PCRE2_DOTALL;
  if (flags & Regex::MultiLine) options |= PCRE2_MULTILINE;
  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, ctx);
  pcre2_compile_context_free(ctx);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw ValueError("Invalid pattern: " + std::string(reinterpret_cast<char*>(buffer)));
  }
  // The result can be ignored: without JIT code pcre2_match runs the interpreter.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// A JIT stack of up to 16 MB per thread: the default 32 KB runs out on a
// long table separator line, which the patterns must still handle.
pcre2_match_context* match_context() {
  struct Context {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 16 * 1024 * 1024, nullptr);
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    Context() { pcre2_jit_stack_assign(ctx, nullptr, stack); }
    ~Context() {
      pcre2_match_context_free(ctx);
      pcre2_jit_stack_free(stack);
    }
  };
  // Two matches must not use one JIT stack at the same time, hence one per thread, freed when the
  // thread ends.
  thread_local Context context;
  return context.ctx;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  impl_->code = compile(pattern, flags);
  // The group keeps an alternation whole: "a|b" becomes "(?:a|b)\z", where a bare "a|b\z" would
  // tie only b to the end. It captures nothing, so group numbers are the same in both patterns.
  // Unlike "$", "\z" does not match before a final newline.
  impl_->anchored_full = compile("(?:" + std::string(pattern) + ")\\z", flags);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::run(std::string_view text, std::size_t from, unsigned options) const {
  const bool full = (options & 1U) != 0;
  pcre2_code* code = full ? impl_->anchored_full : impl_->code;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  uint32_t match_options = (options & 2U) != 0 || full ? PCRE2_ANCHORED : 0;
  // The text was checked by the search before this one.
  if ((options & 4U) != 0) match_options |= PCRE2_NO_UTF_CHECK;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, match_options, md,
                       match_context());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // Past even the larger stack: the interpreter works on the heap.
    rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                     match_options | PCRE2_NO_JIT, md, nullptr);
  }
  if (rc < 0) {
    // Freed ahead of both exits, the empty result and the throw.
    pcre2_match_data_free(md);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    throw ValueError("Pattern matching failed (" + std::to_string(rc) + ")");
  }
  const uint32_t pairs = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Match m;
  m.begin = ov[0];
  m.end = ov[1];
  uint32_t groups = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  m.groups.resize(groups + 1);
  for (uint32_t i = 0; i <= groups && i < pairs; ++i) {
    // An unset group stays absent, which has() tells apart from a group that matched empty text.
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  }
  pcre2_match_data_free(md);
  return m;
}

std::optional<Regex::Match> Regex::full_match(std::string_view text) const { return run(text, 0, 1U); }
std::optional<Regex::Match> Regex::match_prefix(std::string_view text) const { return run(text, 0, 2U); }
std::optional<Regex::Match> Regex::search(std::string_view text, std::size_t from) const {
  return run(text, from, 0U);
}

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  // The end position itself is tried too, since a pattern may match empty there.
  while (pos <= text.size()) {
    auto m = run(text, pos, out.empty() ? 0U : 4U);
    if (!m) break;
    pos = m->end;
    if (m->end == m->begin) {
      // An empty match: step one character on, as Python's re.sub does.
      if (m->end >= text.size()) {
        out.push_back(std::move(*m));
        break;
      }
      // Continuation bytes (10xxxxxx) are skipped, so after an empty match before a two-byte
      // character the search resumes 2 bytes on. Later runs skip the UTF-8 check and must not
      // start inside a character.
      std::size_t step = 1;
      while (m->end + step < text.size() && (static_cast<unsigned char>(text[m->end + step]) & 0xC0) == 0x80) ++step;
      pos = m->end + step;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const Match&)>& replace) const {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Match& m : find_all(text)) {
    out.append(text.substr(copied, m.begin - copied));
    out += replace(m);
    copied = m.end;
  }
  // The tail after the last match, or the whole text when nothing matched.
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

}  // namespace vx::zendesk::sync
