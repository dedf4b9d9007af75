#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/local_zone.hpp"

#include <algorithm>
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

// Texts that name a time zone, or none. Only Z, UTC and GMT (and numeric
// offsets) give an offset; every other name leaves the date and time
// without one and is handed back as not read, whatever the machine's zone,
// also where the name is one of that zone's own (CEST in Berlin, EST in New
// York, IST in Kolkata). `value` is the python3 datetime the text means.
struct ZoneNameCase {
  const char* text;
  const char* value;        // a python3 expression (datetime, timezone, timedelta)
  const char* unread_zone;  // the name handed back, or ""
};
const ZoneNameCase kZoneNameCases[] = {
    {"2024-03-31 02:30 CEST", "datetime(2024, 3, 31, 2, 30)", "CEST"},
    {"2024-01-15 10:00 CET", "datetime(2024, 1, 15, 10, 0)", "CET"},
    {"2024-10-27 02:30 CET", "datetime(2024, 10, 27, 2, 30)", "CET"},
    {"2024-01-15 10:00 EST", "datetime(2024, 1, 15, 10, 0)", "EST"},
    {"2024-07-15 10:00 EDT", "datetime(2024, 7, 15, 10, 0)", "EDT"},
    {"2024-03-31 02:30 IST", "datetime(2024, 3, 31, 2, 30)", "IST"},
    {"2024-03-31 02:30 XYZT", "datetime(2024, 3, 31, 2, 30)", "XYZT"},
    {"Sun, 31 Mar 2024 02:30:00 CEST", "datetime(2024, 3, 31, 2, 30)", "CEST"},
    {"2024-03-31 02:30 UTC", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone.utc)", ""},
    {"2024-03-31 02:30 GMT", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone.utc)", ""},
    {"2024-03-31 02:30 Z", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone.utc)", ""},
    {"2024-03-31 02:30 +0200 (CEST)", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone(timedelta(hours=2)))", ""},
    {"2024-03-31 02:30", "datetime(2024, 3, 31, 2, 30)", ""},
};

// What python3 makes of each of the expressions, in format()'s form.
std::vector<std::string> python_values(const std::vector<std::string>& expressions) {
  std::string code =
      "import sys\n"
      "from datetime import datetime, timedelta, timezone\n"
      "def form(v):\n"
      "    s = v.strftime('%Y-%m-%dT%H:%M:%S.%f')\n"
      "    if v.utcoffset() is None: return s\n"
      "    t = int(v.utcoffset().total_seconds())\n"
      "    sign = '+' if t >= 0 else '-'\n"
      "    t = abs(t)\n"
      "    return s + '%s%02d:%02d:%02d' % (sign, t // 3600, t % 3600 // 60, t % 60)\n"
      "for e in sys.argv[1:]: print(form(eval(e)))\n";
  std::vector<std::string> args = {"-c", code};
  for (const auto& e : expressions) args.push_back(e);
  vx::test::ChildProcess py("/usr/bin/python3", args);
  py.close_stdin();
  const vx::test::ChildResult r = py.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string line = r.out.substr(from, nl - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class FreeDateZoneNames : public ::testing::TestWithParam<const char*> {};

TEST_P(FreeDateZoneNames, OnlyUtcNamesGiveAnOffsetAndOtherNamesAreHandedBack) {
  std::vector<std::string> values;
  for (const auto& c : kZoneNameCases) values.emplace_back(c.value);
  const std::vector<std::string> expected = python_values(values);
  ASSERT_EQ(expected.size(), std::size(kZoneNameCases));
  LocalZone zone(GetParam());
  FreeDateOptions o;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ZoneNameCase& c = kZoneNameCases[i];
    std::string unread = "left over";
    EXPECT_EQ(format(vx::parse_free_date(c.text, o, &unread)), expected[i]) << c.text << " in " << GetParam();
    EXPECT_EQ(unread, c.unread_zone) << c.text << " in " << GetParam();
  }
}

// A numeric offset written beside a zone name is that offset, as written:
// "UTC+02:00" is two hours east of Greenwich (python3 itself names the
// offset +02:00 so, and a date-time written with %Z reads back as itself),
// "GMT-5" five hours west, also with a blank between them or beside another
// name. Zone names other texts hold (IANA names, lower case, in parentheses
// alone, before the date, beside a date alone) make the text one the parser
// refuses, on every machine alike. `value` nullptr: refused.
const ZoneNameCase kOffsetBesideNameCases[] = {
    {"2024-03-31 02:30 UTC+02:00", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone(timedelta(hours=2)))", ""},
    {"2024-03-31 02:30 UTC+2", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone(timedelta(hours=2)))", ""},
    {"2024-03-31 02:30 GMT-5", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone(timedelta(hours=-5)))", ""},
    {"2024-03-05 10:30:00 GMT+3", "datetime(2024, 3, 5, 10, 30, tzinfo=timezone(timedelta(hours=3)))", ""},
    {"2024-03-05 10:30:00 GMT-0530",
     "datetime(2024, 3, 5, 10, 30, tzinfo=timezone(-timedelta(hours=5, minutes=30)))", ""},
    {"Sun Mar 31 2024 02:30:00 GMT+0200", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone(timedelta(hours=2)))", ""},
    {"2024-03-31 02:30 UTC +02:00", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone(timedelta(hours=2)))", ""},
    {"2024-03-31 02:30 GMT -0500", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone(timedelta(hours=-5)))", ""},
    {"2024-03-31 02:30 CEST+02:00", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone(timedelta(hours=2)))", ""},
    {"2024-03-31 02:30 EST-5", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone(timedelta(hours=-5)))", ""},
    {"2024-03-31 02:30 UTC+00:00", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone.utc)", ""},
    {"2024-03-31T02:30:00 Z", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone.utc)", ""},
    {"2024-03-31 02:30 z", "datetime(2024, 3, 31, 2, 30, tzinfo=timezone.utc)", ""},
    {"2024-03-31 02:30 UT", "datetime(2024, 3, 31, 2, 30)", "UT"},
    {"2024-03-31 02:30 utc", nullptr, ""},
    {"2024-03-31 02:30 gmt", nullptr, ""},
    {"2024-03-31 02:30 Zulu", nullptr, ""},
    {"2024-03-31 02:30 Europe/Berlin", nullptr, ""},
    {"2024-03-31 02:30 Etc/GMT+2", nullptr, ""},
    {"2024-03-31 02:30 (CEST)", nullptr, ""},
    {"CEST 2024-03-31 02:30", nullptr, ""},
    {"2024-03-31 CEST", nullptr, ""},
};

TEST_P(FreeDateZoneNames, AnOffsetBesideANameCountsAsWritten) {
  std::vector<std::string> values;
  for (const auto& c : kOffsetBesideNameCases) {
    if (c.value != nullptr) values.emplace_back(c.value);
  }
  const std::vector<std::string> expected = python_values(values);
  ASSERT_EQ(expected.size(), values.size());
  LocalZone zone(GetParam());
  FreeDateOptions o;
  std::size_t next = 0;
  for (const auto& c : kOffsetBesideNameCases) {
    std::string unread = "left over";
    if (c.value == nullptr) {
      EXPECT_THROW((void)vx::parse_free_date(c.text, o, &unread), vx::DateParseError) << c.text << " in " << GetParam();
      continue;
    }
    EXPECT_EQ(format(vx::parse_free_date(c.text, o, &unread)), expected[next++]) << c.text << " in " << GetParam();
    EXPECT_EQ(unread, c.unread_zone) << c.text << " in " << GetParam();
  }
}

INSTANTIATE_TEST_SUITE_P(MachineZones, FreeDateZoneNames,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name;
                         });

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

// The parts a text names itself are those python3-dateutil's parser finds
// in it (the fields of its result that are set; the others it takes from
// the default date): for every text of the corpus that reads as a date, and
// for amounts, rows and versions it also reads as dates.
TEST(FreeDateParser, NamesThePartsTheTextGives) {
  const Corpus corpus = load_corpus();
  ASSERT_FALSE(corpus.cases.empty());
  std::vector<std::string> texts = {"3,50", "1234,56", "1;3", "1.234,56", "12/34", "1.2.3", "10:30", "5 PM", "Monday",
                                    "Jan 5 2024", "31/01/2024 10:00"};
  for (const auto& [input, expected] : corpus.cases) {
    if (expected != "ERROR") texts.push_back(input);
  }
  std::vector<std::string> args = {"-c",
                                   "import sys, warnings\n"
                                   "from dateutil import parser\n"
                                   "warnings.simplefilter('ignore')\n"
                                   "for s in sys.argv[1:]:\n"
                                   "    r = parser.parser()._parse(s)[0]\n"
                                   "    print(''.join(c if getattr(r, f) is not None else '-' for c, f in\n"
                                   "                  zip('YMDWH', ('year', 'month', 'day', 'weekday', 'hour'))))\n"};
  args.insert(args.end(), texts.begin(), texts.end());
  vx::test::ChildProcess py("/usr/bin/python3", args);
  py.close_stdin();
  const vx::test::ChildResult r = py.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t from = 0, nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(r.out.substr(from, nl - from));
  }
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    vx::FreeDateParts named;
    try {
      (void)vx::parse_free_date(texts[i], corpus.options, nullptr, &named);
    } catch (const vx::DateParseError& e) {
      ADD_FAILURE() << texts[i] << ": " << e.what();
      continue;
    }
    std::string got = "-----";
    if (named.year) got[0] = 'Y';
    if (named.month) got[1] = 'M';
    if (named.day) got[2] = 'D';
    if (named.weekday) got[3] = 'W';
    if (named.time) got[4] = 'H';
    EXPECT_EQ(got, lines[i]) << "input: '" << texts[i] << "'";
  }
}

// A text borrows date parts when it is read as a date but leaves out its
// year, its month or its day; texts that name all three, and texts that
// are no date at all, borrow nothing.
TEST(FreeDateParser, TellsTextsThatBorrowDateParts) {
  const struct {
    const char* text;
    bool borrows;
  } cases[] = {
      {"January", true},         {"Feb", true},
      {"Monday", true},          {"5 March", true},
      {"January 2024", true},    {"10:30", true},
      {"23:59:59", true},        {"5 PM", true},
      {"2024-01-15", false},     {"2024-01-15 10:30", false},
      {"Jan 5 2024", false},     {"Monday, 5 February 2024", false},
      {"31.01.2024", false},     {"2024-01-31T10:30:00Z", false},
      {"plain text", false},     {"1700000000", false},
  };
  const vx::FreeDateOptions o;
  for (const auto& c : cases) EXPECT_EQ(vx::borrows_date_parts(c.text, o), c.borrows) << c.text;
}

}  // namespace
