/*
 * Binds the members of the help centre records to the field names used in their data, one schema
 * per record type. Each model_schema builds its table on the first call, in a function-local
 * static, and returns that same object from then on; C++ makes this initialisation safe when
 * threads race to it. A required mark belongs to the field named just before it. Records come in
 * families: the full form as read, a Create form and an Update form with fewer fields, with
 * exclude_none_members to drop unset entries from a written map.
 */
#include "backend/zendesk/models.hpp"

#include "backend/core/model_schema.hpp"

namespace vx::zendesk {

using vx::model::Schema;

// Only id and name are marked required. A new member of Category has to be added to this chain as
// well, because the schema knows only the fields listed here.
const vx::model::SchemaBase& Category::model_schema() {
  static const auto& schema = Schema<Category>::define("Category")
                                  .field("id", &Category::id).required()
                                  .field("name", &Category::name).required()
                                  .field("description", &Category::description)
                                  .field("locale", &Category::locale)
                                  .field("position", &Category::position)
                                  .field("url", &Category::url)
                                  .field("html_url", &Category::html_url)
                                  .field("outdated", &Category::outdated)
                                  .field("created_at", &Category::created_at)
                                  .field("updated_at", &Category::updated_at)
                                  .field("source_locale", &Category::source_locale);
  return schema;
}

// Holds the four fields that a caller can supply; id, the addresses, the timestamps, outdated and
// source_locale appear only in Category. The name is the one required entry.
const vx::model::SchemaBase& CategoryCreate::model_schema() {
  static const auto& schema = Schema<CategoryCreate>::define("CategoryCreate")
                                  .field("name", &CategoryCreate::name).required()
                                  .field("description", &CategoryCreate::description)
                                  .field("locale", &CategoryCreate::locale)
                                  .field("position", &CategoryCreate::position);
  return schema;
}

// Lists the same four fields as CategoryCreate but marks none as required, so a change to the
// position alone is a valid update. Keep the two lists in step when a field is added to both.
const vx::model::SchemaBase& CategoryUpdate::model_schema() {
  static const auto& schema = Schema<CategoryUpdate>::define("CategoryUpdate")
                                  .field("name", &CategoryUpdate::name)
                                  .field("description", &CategoryUpdate::description)
                                  .field("locale", &CategoryUpdate::locale)
                                  .field("position", &CategoryUpdate::position);
  return schema;
}

// Besides id and name, category_id is required here, so a section always states its category.
// parent_section_id is optional, which lets a section without a parent section pass.
const vx::model::SchemaBase& Section::model_schema() {
  static const auto& schema = Schema<Section>::define("Section")
                                  .field("id", &Section::id).required()
                                  .field("name", &Section::name).required()
                                  .field("description", &Section::description)
                                  .field("locale", &Section::locale)
                                  .field("category_id", &Section::category_id).required()
                                  .field("position", &Section::position)
                                  .field("url", &Section::url)
                                  .field("html_url", &Section::html_url)
                                  .field("outdated", &Section::outdated)
                                  .field("parent_section_id", &Section::parent_section_id)
                                  .field("sorting", &Section::sorting)
                                  .field("created_at", &Section::created_at)
                                  .field("updated_at", &Section::updated_at)
                                  .field("source_locale", &Section::source_locale);
  return schema;
}

// There is no category_id in this form although Section requires one, so the category can't be
// conveyed through this schema. A parent section can be, through parent_section_id.
const vx::model::SchemaBase& SectionCreate::model_schema() {
  static const auto& schema = Schema<SectionCreate>::define("SectionCreate")
                                  .field("name", &SectionCreate::name).required()
                                  .field("description", &SectionCreate::description)
                                  .field("locale", &SectionCreate::locale)
                                  .field("position", &SectionCreate::position)
                                  .field("parent_section_id", &SectionCreate::parent_section_id)
                                  .field("sorting", &SectionCreate::sorting);
  return schema;
}

// Mirrors SectionCreate field for field, with name no longer required. Since category_id is absent
// here too, this schema can't carry a move to another category.
const vx::model::SchemaBase& SectionUpdate::model_schema() {
  static const auto& schema = Schema<SectionUpdate>::define("SectionUpdate")
                                  .field("name", &SectionUpdate::name)
                                  .field("description", &SectionUpdate::description)
                                  .field("locale", &SectionUpdate::locale)
                                  .field("position", &SectionUpdate::position)
                                  .field("parent_section_id", &SectionUpdate::parent_section_id)
                                  .field("sorting", &SectionUpdate::sorting);
  return schema;
}

// The widest record, with 23 fields, of which only id and title are required. Unlike category_id
// in Section, section_id is optional here, so code that reads an article must be ready for it to
// be unset. The body is optional as well and is the HTML text that the image and link functions
// work on.
const vx::model::SchemaBase& Article::model_schema() {
  static const auto& schema = Schema<Article>::define("Article")
                                  .field("id", &Article::id).required()
                                  .field("title", &Article::title).required()
                                  .field("body", &Article::body)
                                  .field("locale", &Article::locale)
                                  .field("section_id", &Article::section_id)
                                  .field("author_id", &Article::author_id)
                                  .field("draft", &Article::draft)
                                  .field("promoted", &Article::promoted)
                                  .field("position", &Article::position)
                                  .field("comments_disabled", &Article::comments_disabled)
                                  .field("url", &Article::url)
                                  .field("html_url", &Article::html_url)
                                  .field("outdated", &Article::outdated)
                                  .field("label_names", &Article::label_names)
                                  .field("vote_sum", &Article::vote_sum)
                                  .field("vote_count", &Article::vote_count)
                                  .field("created_at", &Article::created_at)
                                  .field("updated_at", &Article::updated_at)
                                  .field("edited_at", &Article::edited_at)
                                  .field("source_locale", &Article::source_locale)
                                  .field("permission_group_id", &Article::permission_group_id)
                                  .field("user_segment_id", &Article::user_segment_id)
                                  .field("content_tag_ids", &Article::content_tag_ids);
  return schema;
}

// Eleven fields, with only the title required. Neither section_id nor author_id is among them, and
// the vote counts, addresses and timestamps of Article are left out too, so none of these can be
// set through this form.
const vx::model::SchemaBase& ArticleCreate::model_schema() {
  static const auto& schema = Schema<ArticleCreate>::define("ArticleCreate")
                                  .field("title", &ArticleCreate::title).required()
                                  .field("body", &ArticleCreate::body)
                                  .field("locale", &ArticleCreate::locale)
                                  .field("draft", &ArticleCreate::draft)
                                  .field("promoted", &ArticleCreate::promoted)
                                  .field("position", &ArticleCreate::position)
                                  .field("comments_disabled", &ArticleCreate::comments_disabled)
                                  .field("label_names", &ArticleCreate::label_names)
                                  .field("permission_group_id", &ArticleCreate::permission_group_id)
                                  .field("user_segment_id", &ArticleCreate::user_segment_id)
                                  .field("content_tag_ids", &ArticleCreate::content_tag_ids);
  return schema;
}

// Has the same eleven fields as ArticleCreate, none of them required. An update that only turns
// draft off therefore needs no title or body. As in the Create form, section_id is absent, so the
// section can't be changed through this schema.
const vx::model::SchemaBase& ArticleUpdate::model_schema() {
  static const auto& schema = Schema<ArticleUpdate>::define("ArticleUpdate")
                                  .field("title", &ArticleUpdate::title)
                                  .field("body", &ArticleUpdate::body)
                                  .field("locale", &ArticleUpdate::locale)
                                  .field("draft", &ArticleUpdate::draft)
                                  .field("promoted", &ArticleUpdate::promoted)
                                  .field("position", &ArticleUpdate::position)
                                  .field("comments_disabled", &ArticleUpdate::comments_disabled)
                                  .field("label_names", &ArticleUpdate::label_names)
                                  .field("permission_group_id", &ArticleUpdate::permission_group_id)
                                  .field("user_segment_id", &ArticleUpdate::user_segment_id)
                                  .field("content_tag_ids", &ArticleUpdate::content_tag_ids);
  return schema;
}

// Only id is required; even article_id may be missing, so an attachment need not name the article
// it belongs to.
const vx::model::SchemaBase& ArticleAttachment::model_schema() {
  static const auto& schema = Schema<ArticleAttachment>::define("ArticleAttachment")
                                  .field("id", &ArticleAttachment::id).required()
                                  .field("article_id", &ArticleAttachment::article_id)
                                  .field("file_name", &ArticleAttachment::file_name)
                                  .field("content_url", &ArticleAttachment::content_url)
                                  .field("content_type", &ArticleAttachment::content_type)
                                  .field("size", &ArticleAttachment::size)
                                  .field("inline", &ArticleAttachment::inline_)
                                  .field("url", &ArticleAttachment::url)
                                  .field("created_at", &ArticleAttachment::created_at)
                                  .field("updated_at", &ArticleAttachment::updated_at);
  return schema;
}

// Even name is optional here, unlike in Category and Section, so code that shows a group can't
// count on having one; id is the only required field.
const vx::model::SchemaBase& PermissionGroup::model_schema() {
  static const auto& schema = Schema<PermissionGroup>::define("PermissionGroup")
                                  .field("id", &PermissionGroup::id).required()
                                  .field("name", &PermissionGroup::name)
                                  .field("built_in", &PermissionGroup::built_in)
                                  .field("created_at", &PermissionGroup::created_at)
                                  .field("updated_at", &PermissionGroup::updated_at);
  return schema;
}

// Describes just the paging envelope of a listing; the records themselves are not among its
// fields. Nothing is required, so an answer that leaves out some of the paging fields still fits,
// and a reader has to check next_page and count before relying on them.
const vx::model::SchemaBase& PaginatedResponse::model_schema() {
  static const auto& schema = Schema<PaginatedResponse>::define("PaginatedResponse")
                                  .field("page", &PaginatedResponse::page)
                                  .field("per_page", &PaginatedResponse::per_page)
                                  .field("page_count", &PaginatedResponse::page_count)
                                  .field("count", &PaginatedResponse::count)
                                  .field("next_page", &PaginatedResponse::next_page)
                                  .field("previous_page", &PaginatedResponse::previous_page)
                                  .field("sort_by", &PaginatedResponse::sort_by)
                                  .field("sort_order", &PaginatedResponse::sort_order);
  return schema;
}

// Copies the entries that aren't none into a new map and leaves the input alone; the input must
// itself be a map. Only the top level is filtered, so a none inside a nested map or list stays.
// False, zero and empty strings are kept, since the test is for none and not for truth: a draft of
// false and a position of 0 survive, while an unset locale is dropped. A field deliberately set to
// none is dropped as well, so the result can't ask for a field to be cleared with a null.
Value exclude_none_members(const Value& written) {
  Value out = Value::map();
  for (const auto& [key, value] : written.as_map()) {
    if (!value.is_none()) out.as_map().set(key, value);
  }
  return out;
}

}  // namespace vx::zendesk
