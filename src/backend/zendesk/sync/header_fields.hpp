#pragma once
// The header fields that both an article file and its help-centre article
// hold (title, draft, promoted, comments_disabled, labels), as a map of
// field to value: what the state keeps of the last sync, so that a field
// changed on one side goes to the other and is not undone from it.
#include <optional>
#include <string>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/zendesk/models.hpp"
#include "backend/zendesk/sync/frontmatter.hpp"

namespace vx::zendesk::sync {

// The fields, in the order they are compared.
[[nodiscard]] const std::vector<std::string>& shared_header_fields();

// A file's fields; absent when one of them holds a value of a kind the
// help centre cannot take (such a file is never pushed).
[[nodiscard]] std::optional<Value> file_header(const ArticleFrontmatter& fm) noexcept;
// A help-centre article's fields.
[[nodiscard]] Value article_header(const Article& article);
// Whether `synced` (a stored header) holds every field.
[[nodiscard]] bool complete_header(const Value& synced);
[[nodiscard]] const Value& header_field(const Value& header, const std::string& field);

// Sets one field of a file's header / of an update to `value`.
void set_file_field(ArticleFrontmatter& fm, const std::string& field, const Value& value);
void set_update_field(ArticleUpdate& update, const std::string& field, const Value& value);
// The article's header fields once the help centre took `update`.
void took_update(Article& remote, const ArticleUpdate& update);
// Leaves one field out of an update.
void clear_update_field(ArticleUpdate& update, const std::string& field);

}  // namespace vx::zendesk::sync
