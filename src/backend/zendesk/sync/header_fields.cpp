/*
 * Brings the header fields shared by a file and its article into one form, a map from field name
 * to value, so the two sides can be compared field by field. file_header and article_header build
 * such maps, complete_header vets a stored one, and the setters carry a single value back to a
 * file record or an update. Field names are matched as text in several places, so a new shared
 * field has to be added to each of them.
 */
#include "backend/zendesk/sync/header_fields.hpp"

#include "backend/core/value_map.hpp"

namespace vx::zendesk::sync {

namespace {

Value label_value(const std::vector<std::string>& labels) {
  Value out = Value::list();
  for (const auto& l : labels) out.as_list().items.emplace_back(l);
  return out;
}

// Items that are not text are dropped silently, unlike label_names, which throws for them.
std::vector<std::string> label_texts(const Value& v) {
  std::vector<std::string> out;
  if (!v.is_list()) return out;
  for (const auto& item : v.as_list().items) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

const std::vector<std::string>& shared_header_fields() {
  static const std::vector<std::string> fields = {"title", "draft", "promoted", "comments_disabled", "labels"};
  return fields;
}

// The typed reads throw on a wrong kind, and the catch turns that into an absent result, so a
// partly filled map never gets out.
std::optional<Value> file_header(const ArticleFrontmatter& fm) noexcept {
  try {
    Value out = Value::map();
    out.as_map().set("title", fm.title_text());
    out.as_map().set("draft", fm.draft_flag());
    out.as_map().set("promoted", fm.promoted_flag());
    out.as_map().set("comments_disabled", fm.comments_disabled_flag());
    out.as_map().set("labels", label_value(fm.label_names()));
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Value article_header(const Article& article) {
  Value out = Value::map();
  out.as_map().set("title", article.title);
  out.as_map().set("draft", article.draft);
  out.as_map().set("promoted", article.promoted);
  out.as_map().set("comments_disabled", article.comments_disabled);
  out.as_map().set("labels", label_value(article.label_names));
  return out;
}

bool complete_header(const Value& synced) {
  if (!synced.is_map()) return false;
  for (const auto& field : shared_header_fields()) {
    const Value* v = synced.as_map().find(field);
    if (v == nullptr) return false;
    // The kind counts as well as the presence: title must be text, labels a list, the other three
    // booleans. Items inside the list are not examined.
    const bool ok = field == "title" ? v->is_string() : field == "labels" ? v->is_list() : v->is_bool();
    if (!ok) return false;
  }
  return true;
}

// The header must be a map holding `field`; complete_header is the test for one of unknown origin.
const Value& header_field(const Value& header, const std::string& field) { return header.as_map().at(field); }

void set_file_field(ArticleFrontmatter& fm, const std::string& field, const Value& value) {
  if (field == "title") fm.title = value;
  else if (field == "draft") fm.draft = value;
  else if (field == "promoted") fm.promoted = value;
  else if (field == "comments_disabled") fm.comments_disabled = value;
  else if (field == "labels") fm.labels = value;
}

// `value` must already have the field's kind. A name that is not a shared field changes nothing.
void set_update_field(ArticleUpdate& update, const std::string& field, const Value& value) {
  if (field == "title") update.title = value.as_string();
  else if (field == "draft") update.draft = value.as_bool();
  else if (field == "promoted") update.promoted = value.as_bool();
  else if (field == "comments_disabled") update.comments_disabled = value.as_bool();
  else if (field == "labels") update.label_names = label_texts(value);
}

// Emptying the optional is different from setting false: an empty one carries no value for the
// field at all.
void clear_update_field(ArticleUpdate& update, const std::string& field) {
  if (field == "title") update.title.reset();
  else if (field == "draft") update.draft.reset();
  else if (field == "promoted") update.promoted.reset();
  else if (field == "comments_disabled") update.comments_disabled.reset();
  else if (field == "labels") update.label_names.reset();
}

}  // namespace vx::zendesk::sync
