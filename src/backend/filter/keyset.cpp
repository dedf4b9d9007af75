#include "backend/filter/keyset.hpp"

#include "backend/core/model.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/query_language.hpp"

namespace vx::filter {

AtomicQueryPtr create_keyset_condition(const std::string& keyset_field, const Value& last_keyset_value,
                                       const std::optional<std::string>& connection_id,
                                       const std::optional<std::string>& table_name, const QueryStep* step) {
  return AtomicStandardQuery::create(connection_id, table_name, keyset_field, Connective::GreaterThan, std::nullopt,
                                     last_keyset_value, step);
}

QueryPtr combine_with_keyset(const QueryPtr& original_query, const AtomicQueryPtr& keyset_condition,
                             const std::optional<std::string>& connection_id,
                             const std::optional<std::string>& table_name, const QueryStep* step) {
  if (!original_query) return keyset_condition;
  auto standard = std::dynamic_pointer_cast<StandardQuery>(original_query);
  if (!standard) {
    // The operands of a combined query are standard queries only.
    throw model::ModelValidationError(
        "CombinedStandardQuery",
        {model::Issue{{std::string("sub_queries"), std::int64_t{0}},
                      "Input tag '" + std::string(original_query->type_name()) +
                          "' found using 'type_name' does not match any of the expected tags: 'atomic_standard', "
                          "'combined_standard'",
                      "union_tag_invalid"}});
  }
  return CombinedStandardQuery::create(connection_id, table_name, LogicalConnective::AND,
                                       {std::move(standard), keyset_condition}, step);
}

bool supports_keyset_pagination(const Table* table, const QueryLanguage* query_language) {
  if (table == nullptr || table->primary_key_field() == nullptr) return false;
  if (query_language == nullptr) return true;
  const auto text = query_language->connective_text(Connective::GreaterThan);
  return text && !text->empty();
}

}  // namespace vx::filter
