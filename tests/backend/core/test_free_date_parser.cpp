#include <gtest/gtest.h>

#include "support/local_zone.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend/core/free_date_parser.hpp"

namespace {

using vx::CivilDateTime;
using vx::FreeDateOptions;

std::string format(const CivilDateTime& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06u", c.year, c.month, c.day, c.hour, c.minute,
                c.second, c.microsecond);
  std::string s = buf;
  if (c.has_offset) {
    int t = c.offset_seconds;
    char sign = t >= 0 ? '+' : '-';
    t = std::abs(t);
    std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sign, t / 3600, t % 3600 / 60, t % 60);
    s += buf;
  }
  return s;
}

std::string parse_or_error(const std::string& text, const FreeDateOptions& o) {
  try {
    return format(vx::parse_free_date(text, o));
  } catch (const vx::DateParseError&) {
    return "ERROR";
  }
}

struct Corpus {
  FreeDateOptions options;
  std::vector<std::pair<std::string, std::string>> cases;
};

// tests/fixtures/free_dates/cases.tsv was made by generate.py beside it with
// python3-dateutil; its first line holds the default date and pivot year.
Corpus load_corpus() {
  Corpus c;
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/free_dates/cases.tsv");
  std::string line;
  std::getline(in, line);
  int y = 0, m = 0, d = 0, pivot = 0;
  if (std::sscanf(line.c_str(), "#default\t%d-%d-%d\tpivot\t%d", &y, &m, &d, &pivot) != 4) return c;
  c.options.default_year = y;
  c.options.default_month = static_cast<std::uint8_t>(m);
  c.options.default_day = static_cast<std::uint8_t>(d);
  c.options.pivot_year = pivot;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    c.cases.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return c;
}

using vx::testing::LocalZone;

TEST(FreeDateParser, AgreesWithTheReferenceCorpus) {
  LocalZone utc("UTC");  // the zone the table was made in
  Corpus corpus = load_corpus();
  ASSERT_GT(corpus.cases.size(), 300u);
  // Every input reads as the reference read it; no entry needs an exception.
  for (const auto& [input, expected] : corpus.cases)
    EXPECT_EQ(parse_or_error(input, corpus.options), expected) << "input: '" << input << "'";
}

TEST(FreeDateParser, FastIsoPathGivesTheSameValueAsTheFullParser) {
  Corpus corpus = load_corpus();
  int taken = 0;
  for (const auto& [input, expected] : corpus.cases) {
    CivilDateTime fast;
    if (!vx::parse_iso_fast(input, fast)) continue;
    ++taken;
    EXPECT_EQ(format(fast), expected) << "input: '" << input << "'";
  }
  EXPECT_GT(taken, 50);
}

TEST(FreeDateParser, DigitRunsTheEpochRuleNeedsAreRefused) {
  // 10, 11, 13 and more digits must fail here so the date-time type can read
  // them as epoch numbers; 8, 12 and 14 digits are compact dates when valid.
  FreeDateOptions o;
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1700000000", "ERROR"},
      {"17000000000", "ERROR"},
      {"1700000000000", "ERROR"},
      {"1700000000000000", "ERROR"},
      {"99999999999999999999999", "ERROR"},
      {"170000000000", "ERROR"},    // 12 digits, month 00
      {"17000000000000", "ERROR"},  // 14 digits, month 00
      {"20240305", "2024-03-05T00:00:00.000000"},
      {"202403051030", "2024-03-05T10:30:00.000000"},
      {"20240305103015", "2024-03-05T10:30:15.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_or_error(c.text, o), c.expected) << c.text;
}

TEST(FreeDateParser, NamesOfTheLocalZoneReadAsLocalTime) {
  // As python3-dateutil reads them with TZ=Europe/Berlin.
  LocalZone berlin("Europe/Berlin");
  FreeDateOptions o;
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2024-03-05 10:30 CET", "2024-03-05T10:30:00.000000+01:00:00"},
      {"2024-07-05 10:30 CET", "2024-07-05T10:30:00.000000+02:00:00"},  // the date decides
      {"2024-07-05 10:30 CEST", "2024-07-05T10:30:00.000000+02:00:00"},
      {"2024-10-27 02:30 CET", "2024-10-27T02:30:00.000000+01:00:00"},  // twice that night: the name decides
      {"2024-10-27 02:30 CEST", "2024-10-27T02:30:00.000000+02:00:00"},
      {"2024-03-05 10:30 EST", "2024-03-05T10:30:00.000000"},
      {"2024-03-05 10:30 UTC", "2024-03-05T10:30:00.000000+00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_or_error(c.text, o), c.expected) << c.text;
}

TEST(FreeDateParser, ErrorsNameTheInput) {
  FreeDateOptions o;
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"abc", "Unknown string format: abc"},
      {" ", "String does not contain a date:  "},
      {"2024-02-30", "day is out of range for month: 2024-02-30"},
      {"1700000000", "year 1700000000 is out of range: 1700000000"},
  };
  for (const auto& c : cases) {
    try {
      (void)vx::parse_free_date(c.text, o);
      ADD_FAILURE() << c.text;
    } catch (const vx::DateParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_STREQ(e.kind(), "ParserError");
    }
  }
}

}  // namespace
