/*
 * Checks the CSV writer and reader against JSON tables of expected results, then against each
 * other by reading back what was written. load() parses a table, and a failing entry is shown as
 * JSON, which keeps its quotes and line breaks visible.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/core/csv_reader.hpp"
#include "backend/core/csv_writer.hpp"

namespace {

nlohmann::json load(const char* name) {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/csv/" + name);
  return nlohmann::json::parse(in);
}

// Expected texts made by Python's csv module (tests/fixtures/csv/generate.py).
TEST(CsvWriter, MatchesPythonCsvWriter) {
  const auto table = load("write_rows.json");
  // Keeps a table cut short from letting the loop pass with hardly a case.
  ASSERT_GT(table.size(), 10u);
  for (const auto& c : table) {
    const auto row = c["row"].get<std::vector<std::string>>();
    EXPECT_EQ(vx::csv::format_row(row), c["text"].get<std::string>()) << c["row"].dump();
  }
}

TEST(CsvReader, MatchesPythonCsvReader) {
  const auto table = load("read_texts.json");
  ASSERT_GT(table.size(), 10u);
  for (const auto& c : table) {
    const auto text = c["text"].get<std::string>();
    const auto expected = c["rows"].get<std::vector<std::vector<std::string>>>();
    EXPECT_EQ(vx::csv::read_all(text), expected) << c["text"].dump();
  }
}

TEST(CsvReader, ReadsBackWhatTheWriterWrote) {
  // The CRLF inside a field must not split the row, and {""} must come back as one empty field,
  // not as a row without fields.
  const std::vector<std::vector<std::string>> rows = {
      {"a", "b,c", "say \"x\""}, {"multi\r\nline", "", "\xE2\x82\xAC"}, {""}, {"last"}};
  std::string text;
  for (const auto& r : rows) vx::csv::append_row(text, r);
  EXPECT_EQ(vx::csv::read_all(text), rows);
}

}  // namespace
