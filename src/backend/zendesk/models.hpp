#pragma once
// The records in which the help-centre client speaks to the help centre:
// read records built from its answers (members the record does not declare
// are ignored) and write records that callers fill in and the client sends
// as request bodies. Ids and counts are int64; timestamps keep their offset.
//
//   Category c = model_validate<Category>(answer);
//   Value body = model_dump(CategoryCreate{.name = "Guides"}, /*exclude_none=*/true);
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"

namespace vx::zendesk {

using Timestamp = std::optional<vx::DateTime>;

struct Category {
  std::int64_t id = 0;
  std::string name{};
  std::string description{};
  std::string locale = "en-us";
  std::int64_t position = 0;
  std::string url{};
  std::string html_url{};
  bool outdated = false;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::string source_locale = "en-us";
  static const vx::model::SchemaBase& model_schema();
};

struct CategoryCreate {
  std::string name{};
  std::string description{};
  std::string locale = "en-us";
  std::optional<std::int64_t> position{};
  static const vx::model::SchemaBase& model_schema();
};

struct CategoryUpdate {
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::string> locale{};
  std::optional<std::int64_t> position{};
  static const vx::model::SchemaBase& model_schema();
};

struct Section {
  std::int64_t id = 0;
  std::string name{};
  std::string description{};
  std::string locale = "en-us";
  std::int64_t category_id = 0;
  std::int64_t position = 0;
  std::string url{};
  std::string html_url{};
  bool outdated = false;
  std::optional<std::int64_t> parent_section_id{};
  std::string sorting = "manual";
  Timestamp created_at{};
  Timestamp updated_at{};
  std::string source_locale = "en-us";
  static const vx::model::SchemaBase& model_schema();
};

struct SectionCreate {
  std::string name{};
  std::string description{};
  std::string locale = "en-us";
  std::optional<std::int64_t> position{};
  std::optional<std::int64_t> parent_section_id{};
  std::string sorting = "manual";
  static const vx::model::SchemaBase& model_schema();
};

struct SectionUpdate {
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::string> locale{};
  std::optional<std::int64_t> position{};
  std::optional<std::int64_t> parent_section_id{};
  std::optional<std::string> sorting{};
  static const vx::model::SchemaBase& model_schema();
};

struct Article {
  std::int64_t id = 0;
  std::string title{};
  std::optional<std::string> body{};
  std::string locale = "en-us";
  std::optional<std::int64_t> section_id{};
  std::optional<std::int64_t> author_id{};
  bool draft = false;
  bool promoted = false;
  std::int64_t position = 0;
  bool comments_disabled = false;
  std::string url{};
  std::string html_url{};
  bool outdated = false;
  std::vector<std::string> label_names{};
  std::int64_t vote_sum = 0;
  std::int64_t vote_count = 0;
  Timestamp created_at{};
  Timestamp updated_at{};
  Timestamp edited_at{};
  std::string source_locale = "en-us";
  std::optional<std::int64_t> permission_group_id{};
  std::optional<std::int64_t> user_segment_id{};
  std::vector<std::string> content_tag_ids{};
  static const vx::model::SchemaBase& model_schema();
};

// A new article is a draft unless the caller says otherwise.
struct ArticleCreate {
  std::string title{};
  std::optional<std::string> body{};
  std::string locale = "en-us";
  bool draft = true;
  bool promoted = false;
  std::optional<std::int64_t> position{};
  bool comments_disabled = false;
  std::vector<std::string> label_names{};
  std::optional<std::int64_t> permission_group_id{};
  std::optional<std::int64_t> user_segment_id{};
  std::vector<std::string> content_tag_ids{};
  static const vx::model::SchemaBase& model_schema();
};

struct ArticleUpdate {
  std::optional<std::string> title{};
  std::optional<std::string> body{};
  std::optional<std::string> locale{};
  std::optional<bool> draft{};
  std::optional<bool> promoted{};
  std::optional<std::int64_t> position{};
  std::optional<bool> comments_disabled{};
  std::optional<std::vector<std::string>> label_names{};
  std::optional<std::int64_t> permission_group_id{};
  std::optional<std::int64_t> user_segment_id{};
  std::optional<std::vector<std::string>> content_tag_ids{};
  static const vx::model::SchemaBase& model_schema();
};

struct ArticleAttachment {
  std::int64_t id = 0;
  std::optional<std::int64_t> article_id{};
  std::string file_name{};
  std::string content_url{};
  std::string content_type{};
  std::int64_t size = 0;
  bool inline_ = false;  // "inline" in JSON
  std::string url{};
  Timestamp created_at{};
  Timestamp updated_at{};
  static const vx::model::SchemaBase& model_schema();
};

struct PermissionGroup {
  std::int64_t id = 0;
  std::string name{};
  bool built_in = false;
  Timestamp created_at{};
  Timestamp updated_at{};
  static const vx::model::SchemaBase& model_schema();
};

// The paging members of one page of a list answer; the page's items are
// read by the list operations themselves.
struct PaginatedResponse {
  std::int64_t page = 1;
  std::int64_t per_page = 30;
  std::int64_t page_count = 0;
  std::int64_t count = 0;
  std::optional<std::string> next_page{};
  std::optional<std::string> previous_page{};
  std::optional<std::string> sort_by{};
  std::optional<std::string> sort_order{};
  static const vx::model::SchemaBase& model_schema();
};

// Reads a record from one decoded JSON object; vx::model::ModelValidationError
// names every offending field.
template <vx::model::Model T>
[[nodiscard]] T model_validate(const Value& object) {
  return vx::model::from_value<T>(object);
}

// Every field in declared order, none as null; with `exclude_none` the
// fields holding none are left out.
[[nodiscard]] Value exclude_none_members(const Value& written);
template <vx::model::Model T>
[[nodiscard]] Value model_dump(const T& record, bool exclude_none = false) {
  Value written = vx::model::to_value(record);
  return exclude_none ? exclude_none_members(written) : written;
}

}  // namespace vx::zendesk
