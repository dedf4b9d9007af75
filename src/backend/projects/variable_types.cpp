#include <unordered_map>

#include "backend/core/errors.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/projects/variables.hpp"

namespace vx::projects {

namespace {

// A variable's view of one of the system's data types.
class SystemVariableType final : public VariableType {
 public:
  explicit SystemVariableType(const DataType& type) : type_(type) {}

  std::string_view name() const override { return type_.name(); }
  bool validate(const Value& value) const override { return type_.validate(value); }
  Value str_decode(const Value& value) const override {
    // A file variable's text is a user setting, and may name a local file.
    if (type_.name() == FileType::kName) {
      return DataTypes::File().str_decode(value, ValueOrigin::UserSetting);
    }
    return type_.str_decode(value);
  }
  // A file value from record data names no local file to read and send on.
  Value str_decode_record_data(const Value& value) const override { return type_.str_decode(value); }
  std::string str_encode(const Value& value) const override { return type_.str_encode(value).value_or(""); }
  Value to_json(const Value& value) const override { return type_.to_json(value); }
  // The decoders report text they cannot read as value errors.
  bool is_parse_failure(const std::exception& e) const override { return dynamic_cast<const ValueError*>(&e) != nullptr; }

 private:
  const DataType& type_;
};

}  // namespace

VariableTypePtr variable_type(std::string_view name) {
  static const auto types = [] {
    std::unordered_map<std::string_view, VariableTypePtr> out;
    for (const DataType* t : DataTypes::literal_values()) {
      out.emplace(t->name(), std::make_shared<SystemVariableType>(*t));
    }
    return out;
  }();
  const auto it = types.find(name);
  if (it == types.end()) throw ValueError("Invalid data type name '" + std::string(name) + "'.");
  return it->second;
}

}  // namespace vx::projects
