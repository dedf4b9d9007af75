#pragma once
// Dates as a source holds them. A source's text that names only part of a
// date ("10:30", "January", "Monday", "5 March") is no date: the free-form
// reading would take the missing year, month or day from the day of the
// run, a value the source never held, another one on each run. Readers of
// source values refuse such text as the date types refuse text naming no
// date at all. A user's own text (a filter's "Monday") is read as before,
// by the types themselves.
#include "backend/data_model/data_types.hpp"
#include "backend/core/value.hpp"

namespace vx {

// Throws what `type` throws for a text naming no date when `type` is the
// date or the date-time type and `value` a text that names no year, month
// or day of its own; does nothing otherwise.
void refuse_partial_date(const DataType& type, const Value& value);

}  // namespace vx
