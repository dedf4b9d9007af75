#include "backend/zendesk/sync/links.hpp"

#include "backend/zendesk/sync/text.hpp"

namespace fs = std::filesystem;

namespace vx::zendesk::sync {

const Regex& local_link_re() {
  static const Regex re("\\[([^\\]]*)\\]\\((\\.\\.?/[^)#]+\\.md)(#[^)]*)?\\)");
  return re;
}

namespace {

std::string escape_pattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

namespace {
std::string& domain_setting() {
  static std::string domain(kHelpCentreDomain);
  return domain;
}
}  // namespace

const std::string& help_centre_domain() { return domain_setting(); }
void set_help_centre_domain(std::string domain) { domain_setting() = std::move(domain); }

Regex zendesk_link_re(std::string_view subdomain) {
  return Regex("\\[([^\\]]*)\\]\\(https?://" + escape_pattern(subdomain) + "\\." + escape_pattern(help_centre_domain()) +
               "/hc/[^/]+/articles/(\\d+)(?:-[a-zA-Z0-9_-]*)?(#[^)]*)?\\)");
}

fs::path resolve_path(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  // weakly_canonical keeps a trailing separator of a directory; a path key
  // must compare equal however it was reached.
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path()) {
    resolved = resolved.parent_path();
  }
  return resolved;
}

std::string percent_decoded(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

fs::path link_target(const fs::path& dir, std::string_view relative) {
  return resolve_path(dir / fs::path(percent_decoded(relative)));
}

std::string article_url(std::string_view subdomain, std::string_view locale, std::int64_t id) {
  return "https://" + std::string(subdomain) + "." + help_centre_domain() + "/hc/" + std::string(locale) +
         "/articles/" + std::to_string(id);
}

std::string rewrite_links_to_zendesk(std::string_view md_text, const fs::path& source_path,
                                     const PathToId& path_to_zendesk, std::string_view subdomain,
                                     std::string_view locale, const PathToId* also) {
  fs::path source_dir = source_path.parent_path();
  return local_link_re().replace_all(md_text, [&](const Regex::Match& m) {
    fs::path target = link_target(source_dir, m.group(2));
    // A stale link names its article even where its path now holds another
    // one (two files that swapped names).
    const PathToId* from = &path_to_zendesk;
    if (also != nullptr && also->count(target) != 0) from = also;
    auto it = from->find(target);
    if (it == from->end()) return std::string(m.group(0));
    return "[" + std::string(m.group(1)) + "](" + article_url(subdomain, locale, it->second) +
           std::string(m.group(3)) + ")";
  });
}

std::string links_by_article_id(std::string_view md_text, const fs::path& source_path, const PathToId& path_to_zendesk,
                                std::string_view subdomain, std::string_view locale, const PathToId* also) {
  std::string canonical = zendesk_link_re(subdomain).replace_all(md_text, [&](const Regex::Match& m) {
    auto id = text::decimal_value(m.group(2));
    if (!id) return std::string(m.group(0));
    return "[" + std::string(m.group(1)) + "](" + article_url(subdomain, locale, *id) + std::string(m.group(3)) + ")";
  });
  return rewrite_links_to_zendesk(canonical, source_path, path_to_zendesk, subdomain, locale, also);
}

std::vector<std::string> relative_parts(const fs::path& from_dir, const fs::path& to_file) {
  std::vector<std::string> dir = parts_of(resolve_path(from_dir));
  std::vector<std::string> file = parts_of(resolve_path(to_file));
  std::size_t common = dir.empty() ? 0 : 1;  // the root, taken without comparison
  while (common < dir.size() && common < file.size() && dir[common] == file[common]) ++common;
  std::vector<std::string> out(dir.size() - common, "..");
  for (std::size_t i = common; i < file.size(); ++i) out.push_back(file[i]);
  return out;
}

std::string rewrite_links_to_local(std::string_view md_text, const fs::path& target_path,
                                   const IdToPath& zendesk_to_path, std::string_view subdomain) {
  Regex re = zendesk_link_re(subdomain);
  return re.replace_all(md_text, [&](const Regex::Match& m) {
    auto id = text::decimal_value(m.group(2));
    auto it = id ? zendesk_to_path.find(*id) : zendesk_to_path.end();
    if (it == zendesk_to_path.end()) return std::string(m.group(0));
    return "[" + std::string(m.group(1)) + "](" + relative_link(target_path, it->second) + std::string(m.group(3)) +
           ")";
  });
}

std::string relative_link(const fs::path& target_path, const fs::path& local_file) {
  const fs::path target_dir = target_path.parent_path();
  const std::vector<std::string> dir_parts = parts_of(target_dir);
  const std::vector<std::string> local = parts_of(local_file);
  bool inside = local.size() >= dir_parts.size() && std::equal(dir_parts.begin(), dir_parts.end(), local.begin());
  return inside ? "./" + join(local, dir_parts.size()) : join(relative_parts(target_dir, local_file), 0);
}

}  // namespace vx::zendesk::sync
