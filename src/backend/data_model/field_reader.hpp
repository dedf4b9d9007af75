#pragma once
// One field read from many records by name: the slot is resolved once for
// each layout met (a chunk's records share one), and only a name the layout
// has no slot for is searched for record by record.
#include <cstdint>
#include <string_view>

#include "backend/data_model/record_data.hpp"

namespace vx {

class FieldReader {
 public:
  // The name must outlive the reader.
  explicit FieldReader(std::string_view name) : name_(name) {}
  // As data.find(name).
  [[nodiscard]] const Value* find(const RecordData& data) {
    const FieldLayout* layout = data.layout().get();
    if (layout != layout_) {
      layout_ = layout;
      slot_ = layout != nullptr ? layout->slot_of(name_) : -1;
    }
    return slot_ >= 0 ? data.slot(static_cast<std::size_t>(slot_)) : data.find(name_);
  }

 private:
  std::string_view name_;
  const FieldLayout* layout_ = nullptr;
  std::int32_t slot_ = -1;
};

}  // namespace vx
