#pragma once
// The "Match" mapping: a source formula's result, as canonical text, is
// looked up among the keys of the user's pairs, and the target field takes
// the matching pair's value converted to the target data type. A value
// without a match gets the no-match action's outcome. Record variables win
// over procedure variables of the same name here.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/formula/expression.hpp"
#include "backend/projects/steps/field_mappings/base.hpp"

namespace vx::projects {

// One pair: the key a source value stands for and the value the target
// field receives. Each keeps the JSON kind it was stored with (text,
// integer, Boolean or null).
struct MatchItem {
  Value key;
  Value value;
  static const model::SchemaBase& model_schema();
};

// The lookup table: canonical key text -> the pair's value. A later pair
// with the same key text replaces the value and keeps the first position.
struct MatchTable {
  std::vector<std::string> keys;  // in table order
  std::vector<Value> values;      // at the keys' positions
  std::unordered_map<std::string, std::size_t> index;
  [[nodiscard]] const Value* find(const std::string& key) const;
};

class MatchMapping final : public FieldMapping {
 public:
  static constexpr std::string_view kTypeName = "Match";
  static constexpr std::size_t max_keys_in_message = 10;

  formula::ExpressionRecord source_expression;
  std::vector<MatchItem> matches;
  NoMatchAction no_match_action = NoMatchAction::SET_NONE;
  bool enable_source_free_text = false;
  bool enable_target_free_text = false;

  // Built from `source_expression` by model_post_init.
  std::shared_ptr<const formula::Expression> source_expression_instance;

  [[nodiscard]] std::string_view type_name() const override { return kTypeName; }
  // Decodes the default (as every kind does) and builds the formula object.
  void model_post_init() override;
  [[nodiscard]] FieldMappingResponses apply(const std::vector<RecordPtr>& source_records,
                                            const ApplyContext& context) const override;
  [[nodiscard]] bool mapping_variable_is_used(std::string_view variable_name) const override;
  [[nodiscard]] VariableSet uses_variables(const MappingOwner& step) const override;
  [[nodiscard]] SourceFieldSet uses_source_fields(const MappingOwner& step) const override;
  [[nodiscard]] std::string to_string() const override { return source_expression.expression_string; }

  // Built from `matches` each time it is asked for.
  [[nodiscard]] MatchTable match_dict() const;
  // The canonical text of a stored key (or of a source value).
  [[nodiscard]] static std::string encode_match_key(const Value& key);
  // The outcome for one record whose canonical source text matched no key;
  // adds the "action" entry to `debug_details` when it is a map.
  [[nodiscard]] FieldMappingResponsePtr handle_no_match(Record& source_record, Logging* logger,
                                                        const std::string& source_value,
                                                        Value debug_details = Value()) const;
  // "No match found for match mapping on field ..." with the candidates.
  [[nodiscard]] std::string no_match_message(const Record& source_record, const std::string& source_value,
                                             const std::vector<std::string>& keys) const;

  static const model::SchemaBase& model_schema();

 private:
  [[nodiscard]] FieldMappingResponsePtr no_match(Record& source_record, Logging* logger,
                                                 const std::string& source_value, Value& debug_details,
                                                 const std::vector<std::string>& keys) const;
};

}  // namespace vx::projects
