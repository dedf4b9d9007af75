// What a Migrate Records run works out around the chunks: the source fields
// it extracts, its progress after each chunk and during a chunk's write
// (never above 99 while the step runs), and the short log text of an
// output variable's value.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../field_mappings/mapping_fixtures.hpp"
#include "backend/core/pytext.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/migrate_records/run_progress.hpp"
#include "backend/projects/steps/migrate_records/source_fields.hpp"

namespace vx::projects::test {
namespace {

TEST(ExecutionProgress, KnownTotalAndTheCurve) {
  struct Case {
    std::int64_t done;
    std::optional<std::int64_t> total;
    std::int64_t progress;
  };
  const Case cases[] = {
      {0, 10, 5},  {1, 200, 5}, {1, 3, 33}, {2, 3, 66}, {3, 4, 75}, {1, 10, 10},
      // More chunks than counted (or all of them) stay below the step's end.
      {3, 3, 99}, {4, 3, 99}, {199, 200, 99},
      {-1, 3, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execution_progress(c.done, c.total), c.progress) << c.done << " of " << c.total.value_or(-1);
  }
  const std::vector<std::int64_t> curve = {5,  15, 25, 35, 45, 45, 50, 55, 60, 65, 70,
                                           75, 77, 78, 79, 80, 81, 82, 83, 84, 85, 85};
  for (std::size_t n = 0; n < curve.size(); ++n) {
    EXPECT_EQ(execution_progress(static_cast<std::int64_t>(n), std::nullopt), curve[n]) << n;
    EXPECT_EQ(execution_progress(static_cast<std::int64_t>(n), 0), curve[n]) << n;
  }
  EXPECT_EQ(execution_progress(1000, std::nullopt), 85);
  // Never decreasing as chunks are done, with or without a total.
  for (const std::optional<std::int64_t> total : {std::optional<std::int64_t>(), std::optional<std::int64_t>(7)}) {
    std::int64_t last = 0;
    for (std::int64_t n = 0; n < 30; ++n) {
      const std::int64_t p = execution_progress(n, total);
      EXPECT_GE(p, last) << n;
      EXPECT_LE(p, 99);
      last = p;
    }
  }
}

TEST(ChunkWriteProgress, MovesThroughTheFirstHalfOfTheChunksShare) {
  struct Case {
    std::int64_t chunk_index;
    std::optional<std::int64_t> total;
    std::int64_t x;
    std::optional<std::int64_t> progress;
  };
  const Case cases[] = {
      {1, 3, 100, 49},  // a third plus a sixth is just under a half
      {0, 4, 50, 6},    {3, 4, 100, 87}, {1, 4, 100, 37}, {0, 4, 0, 5}, {0, 1, 0, 5}, {0, 1, 100, 50},
      {5, 3, 100, 99},  // a chunk beyond the count
      {2, std::nullopt, 50, std::nullopt}, {2, 0, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    const ChunkProgress progress(c.chunk_index, c.total);
    EXPECT_EQ(progress.active(), c.total.has_value() && *c.total != 0);
    EXPECT_EQ(progress.at(c.x), c.progress) << c.chunk_index << " of " << c.total.value_or(-1) << " at " << c.x;
  }
  // The shares as the run's debug lines write them.
  struct Text {
    std::int64_t chunk_index, total;
    const char *chunk_percentage, *percentage_complete;
  };
  const Text texts[] = {
      {1, 4, "0.25", "0.25"}, {0, 4, "0.25", "0.0"}, {2, 3, "0.3333333333333333", "0.6666666666666666"},
      {0, 100000, "1e-05", "0.0"}, {3, 100000, "1e-05", "3.0000000000000004e-05"}, {10, 100000, "1e-05", "0.0001"},
  };
  for (const auto& t : texts) {
    const ChunkProgress progress(t.chunk_index, t.total);
    EXPECT_EQ(py_float_repr(progress.chunk_percentage()), t.chunk_percentage) << t.chunk_index << " of " << t.total;
    EXPECT_EQ(py_float_repr(progress.percentage_complete()), t.percentage_complete) << t.chunk_index << " of " << t.total;
  }
  const ChunkProgress third(1, 3);
  EXPECT_DOUBLE_EQ(third.chunk_percentage(), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(third.percentage_complete(), 1.0 / 3.0);

  auto step = StepExecution::make("s");
  step->set_progress(std::int64_t{40});
  ChunkProgress(2, std::nullopt).report(*step, 100);
  EXPECT_EQ(step->progress(), Value(40));
  ChunkProgress(1, 3).report(*step, 100);
  EXPECT_EQ(step->progress(), Value(49));
}

TEST(ShortenValue, TextsAndLists) {
  const std::string t150(150, 'a');
  const std::string t1500(1500, 'b');
  const std::string t100(100, 'c');
  std::string wide;
  for (int i = 0; i < 101; ++i) wide += "é";
  struct Case {
    Value value;
    std::size_t max_length;
    std::string text;
  };
  const auto numbers = [](int n) {
    std::vector<Value> items;
    for (int i = 1; i <= n; ++i) items.emplace_back(i);
    return Value::list(std::move(items));
  };
  std::vector<Value> long_items;
  for (int i = 0; i < 12; ++i) long_items.emplace_back(std::string(20, static_cast<char>('a' + i)));
  std::string long_text = "[";
  for (int i = 0; i < 10; ++i) long_text += std::string(i ? ", '" : "'") + std::string(20, static_cast<char>('a' + i)) + "'";
  long_text += "]";
  const Case cases[] = {
      {Value(t150), 100, t150.substr(0, 100) + "..."},
      {Value(t150), 1000, t150},
      {Value(t1500), 1000, t1500.substr(0, 1000) + "..."},
      {Value(t100), 100, t100},
      {Value(wide), 100, wide.substr(0, 200) + "..."},  // code points, not bytes
      {Value(12), 100, "12"},
      {Value(), 100, "None"},
      {numbers(12), 100, "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"},
      {numbers(3), 1, "[1, 2, 3]"},
      {Value::list(long_items), 100, "[" + long_text + "]..."},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_value(c.value, c.max_length), c.text) << dump(c.value);
}

TEST(SourceFields, CustomDictionaryCalculations) {
  struct Case {
    const char* calculation;
    std::optional<std::string> field;
  };
  const Case cases[] = {
      {"__custom_dict__<Name>__<Code>", "Name"},
      {"__custom_dict__<Name>__<Code> and more", "Name"},
      {"__custom_dict__<a b>__<c>", "a b"},
      {"__custom_dict__Name", std::nullopt},
      {"__custom_dict__<Name>__<>", std::nullopt},
      {"__custom_dict__<Name>__<Code", std::nullopt},
      {"__custom_dict__<>__<Code>", std::nullopt},
      {"__custom_dict__<Name>_<Code>", std::nullopt},
      {"__id_dict__", std::nullopt},
      {"x__custom_dict__<Name>__<Code>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(custom_dict_source_field(c.calculation), c.field) << c.calculation;
}

TEST(SourceFields, KeyMappingsAndOutputVariables) {
  formula::install_formula_expressions();
  TestOwner owner;
  owner.table = string_table("src", {"id", "Name", "Email", "Code"});
  owner.table->primary_key_field_name = "id";
  const auto output = [](const char* calculation) {
    auto v = make_variable("out", Value());
    v->calculation = calculation;
    return v;
  };
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  // Nothing read: only the key.
  EXPECT_EQ(source_fields_to_extract(std::string("id"), {}, owner, {output("__id_dict__")}),
            std::vector<std::string>{"id"});

  const std::vector<FieldMappingPtr> mappings = {
      read_mapping(R"({"type_name": "Simple", "target_field": "A", "simple_mapping_type": "Source Field", "source_field": "Name"})"),
      read_mapping(R"({"type_name": "Formula", "target_field": "B", "expression": "[Name] + [Email]"})"),
      read_mapping(R"({"type_name": "Simple", "target_field": "C", "simple_mapping_type": "Constant Value", "constant_value": "x"})"),
  };
  const VariableList outputs = {output("__custom_dict__<Email>__<A>"), output("__custom_dict__<Code>__<B>tail"),
                                output("__custom_dict__Nope"), output("plain list")};
  EXPECT_EQ(sorted(source_fields_to_extract(std::string("id"), mappings, owner, outputs)),
            (std::vector<std::string>{"Code", "Email", "Name", "id"}));
  // A name the table lacks is passed on; a table without a key adds none.
  EXPECT_EQ(sorted(source_fields_to_extract(std::nullopt, {}, owner, {output("__custom_dict__<Missing>__<A>")})),
            std::vector<std::string>{"Missing"});
}

}  // namespace
}  // namespace vx::projects::test
