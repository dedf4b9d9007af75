// Records read by formulas through a binding to their chunk's layout: the
// same values whether a field is read by slot or by name, for records of the
// bound layout, of another layout, with extra keys beyond the layout, and
// with entries removed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/core/json.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/record_data.hpp"
#include "backend/data_model/table.hpp"
#include "backend/formula/expression.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/formula/record_view.hpp"

namespace vx::formula {
namespace {

// A table declaring "d" too, so a record without it reads it as None.
std::shared_ptr<Table> table_of_abcd() {
  auto t = std::make_shared<Table>("t");
  for (const char* name : {"a", "b", "c", "d"}) {
    auto f = FieldTypes::kind(FieldKindId::Integer).make();
    f->name = name;
    t->fields.set(name, std::move(f));
  }
  return t;
}

RecordPtr record_of(const std::shared_ptr<const FieldLayout>& layout,
                    const std::vector<std::pair<std::string, Value>>& entries) {
  static const auto table = table_of_abcd();
  RecordInit init;
  init.table = table;
  init.data = RecordData(layout);
  for (const auto& [k, v] : entries) init.data.set(k, v);
  return Record::make(std::move(init));
}

TEST(RecordView, FieldsReadThroughALayoutBindingAsByName) {
  install_formula_expressions();
  const auto bound = FieldLayout::make({"a", "b", "c"});
  const auto other = FieldLayout::make({"c", "x", "a", "b"});
  struct Case {
    const char* what;
    RecordPtr record;
    const char* expected;
  };
  auto erased = record_of(bound, {{"a", Value(1)}, {"b", Value(2)}, {"c", Value(3)}});
  erased->data().erase("b");
  auto extra = record_of(bound, {{"a", Value(1)}, {"b", Value(2)}, {"c", Value(3)}});
  extra->data().set("d", Value(40));
  const Case cases[] = {
      {"the bound layout", record_of(bound, {{"a", Value(1)}, {"b", Value(2)}, {"c", Value(3)}}), "[1, 2, 3, null]"},
      {"another layout", record_of(other, {{"c", Value(30)}, {"x", Value(0)}, {"a", Value(10)}, {"b", Value(20)}}),
       "[10, 20, 30, null]"},
      {"an entry removed", erased, "[1, null, 3, null]"},
      {"a key beyond the layout", extra, "[1, 2, 3, 40]"},
      {"the bound layout again", record_of(bound, {{"a", Value(7)}, {"b", Value(8)}, {"c", Value(9)}}),
       "[7, 8, 9, null]"},
  };
  // One formula reads every field; a second shares some of its references.
  const Expression all("[[a], [b], [c], [d]]");
  const Expression some("[c] + [a]");
  LayoutSlots slots(bound);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RecordView by_slot(*c.record, &slots);
    const RecordView by_name(*c.record);
    EXPECT_EQ(json::dump(all.evaluate(&by_slot)), c.expected);
    EXPECT_EQ(json::dump(all.evaluate(&by_name)), c.expected);
    EXPECT_EQ(some.evaluate(&by_slot), some.evaluate(&by_name));
  }
}

}  // namespace
}  // namespace vx::formula
