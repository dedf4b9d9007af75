#include "backend/data_model/source_dates.hpp"

#include <string>

#include "backend/core/errors.hpp"
#include "backend/core/free_date_parser.hpp"

namespace vx {

void refuse_partial_date(const DataType& type, const Value& value) {
  const bool date_time = &type == &DataTypes::DateTime();
  if ((!date_time && &type != &DataTypes::Date()) || !value.is_string()) return;
  const std::string& text = value.as_string();
  // Nearly every cell of a date column is ISO text, which names its whole
  // date: it is known so without asking the clock for today's date.
  CivilDateTime whole;
  if (parse_iso_fast(text, whole)) return;
  if (!borrows_date_parts(text, free_date_options_today())) return;
  if (date_time) throw ValueError("Could not parse datetime from string '" + text + "'.");
  throw DateParseError("String does not contain a date: " + text);
}

}  // namespace vx
