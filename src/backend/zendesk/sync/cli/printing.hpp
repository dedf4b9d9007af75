#pragma once
// Console text of the help-centre tool: one line per planned item, the
// plan's count line, and the link report. No colour, no state.
#include <ostream>
#include <string>
#include <vector>

#include "backend/zendesk/sync/records.hpp"
#include "backend/zendesk/sync/validator.hpp"

namespace vx::zendesk::sync::cli {

// The frontmatter title when it is not empty, else the file's name.
[[nodiscard]] std::string local_title(const LocalArticle& local);

// "  [PUSH  ] Guides/faq: Resetting a password  — Local content changed"
[[nodiscard]] std::string format_item(const SyncItem& item);

// An empty line, then "Plan: <n> item(s) — <counts>".
void print_plan_summary(const std::vector<SyncItem>& items, std::ostream& out);

// Three lines, no final line break.
[[nodiscard]] std::string format_broken_link(const BrokenLink& link);

// The broken links (if any), the count line, and "All links verified!"
// when nothing is broken.
void print_validation_result(const LinkValidationResult& result, std::ostream& out);

}  // namespace vx::zendesk::sync::cli
