#include "backend/formula/formula_record.hpp"

#include <algorithm>
#include <unordered_set>

namespace vx::formula {

namespace {

bool is_safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Non-ASCII characters are replaced whole, one "_" per character.
std::string safe_name_of(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already replaced
    out.push_back(is_safe_char(static_cast<char>(c)) ? static_cast<char>(c) : '_');
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> build_safe_field_name_map(const std::vector<std::string>& field_names) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_set<std::string> taken;
  for (const auto& raw : field_names) {
    const std::string base = safe_name_of(raw);
    std::string name = base;
    for (int n = 2; taken.contains(name); ++n) name = base + "_" + std::to_string(n);
    taken.insert(name);
    out.emplace_back(name, raw);
  }
  return out;
}

PlainRecord::PlainRecord(ValueMap data, std::vector<std::string> table_fields, ValueMap mapping_variables)
    : data_(std::move(data)), fields_(std::move(table_fields)), mapping_variables_(std::move(mapping_variables)) {
  for (auto& [safe, raw] : build_safe_field_name_map(fields_)) safe_to_raw_.emplace(std::move(safe), std::move(raw));
}

bool PlainRecord::table_has_field(std::string_view name) const {
  return std::find(fields_.begin(), fields_.end(), name) != fields_.end();
}

const std::string* PlainRecord::raw_field_for_safe_name(std::string_view safe_name) const {
  auto it = safe_to_raw_.find(std::string(safe_name));
  return it == safe_to_raw_.end() ? nullptr : &it->second;
}

}  // namespace vx::formula
