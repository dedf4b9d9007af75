/*
 * Checks how the DateTime, Date, Time and Duration types read text and write it back. Decode rows
 * are compared as Python reprs or error texts through check, and LocalZone sets the machine's time
 * zone where a result could depend on it. Encoding and round trips are tested on values built
 * directly, including the ways in which a date and a date-time pass through each other's type.
 */
#include <gtest/gtest.h>

#include "support/local_zone.hpp"

#include <cstdlib>
#include <ctime>
#include <string>

#include "backend/core/decimal.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/data_type_testing.hpp"

namespace {

using vx::Value;
using vx::DataType;
using vx::DataTypes;
using vx::testing::outcome;
using vx::testing::text_outcome;

using vx::testing::LocalZone;

struct Case {
  Value input;
  const char* expected;
};

// Errors thrown by the decoder are caught by outcome and compared as text, so one table can mix
// results and failures.
void check(const DataType& t, const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { return t.str_decode(c.input); }), c.expected) << t.name() << " <- " << vx::py_repr(c.input);
}

TEST(DateTimeType, DecodeTextsAndTheEpochRule) {
  // Berlin is ahead of UTC, so an epoch number turned into local time by mistake would show a
  // different hour from the one expected.
  LocalZone berlin("Europe/Berlin");
  // Start of the message shared by several rows. A row keeps just a pointer to its expected text,
  // and the strings joined below live until the end of the whole check call. The table therefore
  // has to stay inside that call; moved into a variable of its own, it would hold dangling
  // pointers.
  const char* bad = "!ValueError: Could not parse datetime from string ";
  // The number of digits decides the unit: ten or eleven are seconds, thirteen milliseconds and
  // sixteen microseconds, so 1700000000123 is 1700000000 seconds plus 123000 microseconds. Eight
  // digits are a compact date, and nine are refused. Hence 17000000000 and 17000000000000 name the
  // same instant, in seconds and in milliseconds. These rules are for text; an integer value is a
  // TypeError.
  check(DataTypes::DateTime(),
        {
            {"2024-03-05", "datetime.datetime(2024, 3, 5, 0, 0)"},
            {"2024-03-05T10:30:00Z",
             "datetime.datetime(2024, 3, 5, 10, 30, tzinfo=datetime.timezone.utc)"},
            {"2024-03-05 10:30:00-05:00",
             "datetime.datetime(2024, 3, 5, 10, 30, tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=68400)))"},
            {"March 5, 2024 10:30 PM", "datetime.datetime(2024, 3, 5, 22, 30)"},
            {"20240305", "datetime.datetime(2024, 3, 5, 0, 0)"},
            // Epoch numbers are instants: their UTC wall time, though the machine is in Berlin.
            {"1700000000", "datetime.datetime(2023, 11, 14, 22, 13, 20)"},
            {"17000000000", "datetime.datetime(2508, 9, 16, 6, 13, 20)"},
            {"1700000000123", "datetime.datetime(2023, 11, 14, 22, 13, 20, 123000)"},
            {"1700000000123456", "datetime.datetime(2023, 11, 14, 22, 13, 20, 123456)"},
            {"/Date(1700000000000)/", "datetime.datetime(2023, 11, 14, 22, 13, 20)"},
            {"-1700000000", "datetime.datetime(2023, 11, 14, 22, 13, 20)"},
            // Twelve and fourteen digits that are no compact date count as seconds and milliseconds.
            {"170000000000", "datetime.datetime(7357, 1, 31, 14, 13, 20)"},
            {"17000000000000", "datetime.datetime(2508, 9, 16, 6, 13, 20)"},
            {"123456789", (std::string(bad) + "'123456789'.").c_str()},
            {"1700000000.5", (std::string(bad) + "'1700000000.5'.").c_str()},
            {"17000 00000", (std::string(bad) + "'17000 00000'.").c_str()},
            {"nonsense", (std::string(bad) + "'nonsense'.").c_str()},
            // No date-time is before the year 1: the era is not a zone.
            {"0044-03-15 12:00:00 BC",
             "!ValueError: year is out of range: '0044-03-15 12:00:00 BC' is before the year 1"},
            {"0044-03-15 12:00:00+00 BC",
             "!ValueError: year is out of range: '0044-03-15 12:00:00+00 BC' is before the year 1"},
            {"", "None"},
            {Value(), "None"},
            {1700000000, "!TypeError: Parser must be a string or character stream, not int"},
        });
  // A date stays a date.
  Value d = vx::Date{2024, 3, 5};
  EXPECT_TRUE(DataTypes::DateTime().str_decode(d).is_date());
  // The encoder follows the value and not the type: a date handed to DateTime is written without a
  // time part.
  EXPECT_EQ(DataTypes::DateTime().str_encode(d), "2024-03-05");
}

// Seconds, milliseconds and microseconds since 1970-01-01 UTC written as
// text name one instant: the same UTC wall time whatever the machine's zone
// (among them zones with quarter-hour offsets, far from UTC, and on either
// side of a change of clocks). Expected values from python's datetime.
TEST(DateTimeType, EpochTextIsTheSameInstantInEveryZone) {
  // The first row lies half an hour after Berlin's clocks go forward. The second falls in the hour
  // that Berlin repeats in autumn, and the third half an hour before New York's change in spring.
  // 2147483648 is one more than a signed 32-bit number holds, and ten zeros are the epoch itself.
  // 253402300799 is the last second of year 9999, so one second more is an error.
  const std::vector<Case> cases = {
      {"1711848600", "datetime.datetime(2024, 3, 31, 1, 30)"},
      {"1729992600", "datetime.datetime(2024, 10, 27, 1, 30)"},
      {"1710052200", "datetime.datetime(2024, 3, 10, 6, 30)"},
      {"1711848600500", "datetime.datetime(2024, 3, 31, 1, 30, 0, 500000)"},
      {"1711848600123456", "datetime.datetime(2024, 3, 31, 1, 30, 0, 123456)"},
      {"/Date(1729992600999)/", "datetime.datetime(2024, 10, 27, 1, 30, 0, 999000)"},
      {"1000000000", "datetime.datetime(2001, 9, 9, 1, 46, 40)"},
      {"2147483648", "datetime.datetime(2038, 1, 19, 3, 14, 8)"},
      {"0000000000", "datetime.datetime(1970, 1, 1, 0, 0)"},
      {"253402300799", "datetime.datetime(9999, 12, 31, 23, 59, 59)"},
      {"253402300800", "!ValueError: year 10000 is out of range"},
  };
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kathmandu", "Pacific/Kiritimati",
                           "Pacific/Pago_Pago"}) {
    // The rows are the same for each zone, so the trace is what tells in which zone a row failed.
    SCOPED_TRACE(zone);
    LocalZone here(zone);
    check(DataTypes::DateTime(), cases);
  }
}

TEST(DateTimeType, TwelveDigitsBeyondTheCalendarFailWithTheConversionError) {
  // 999999999999 seconds is in the year 33658: the local-time conversion's
  // own error, not the type's message.
  LocalZone utc("UTC");
  EXPECT_EQ(outcome([] { return DataTypes::DateTime().str_decode("999999999999"); }),
            "!ValueError: year 33658 is out of range");
}

// The date is taken as written, without conversion to UTC: 23:30 at -05:00 is already 6 March in
// UTC but stays 5 March. The epoch rule of DateTime does not apply here, so 1700000000 is read as
// a year and refused.
TEST(DateType, Decode) {
  check(DataTypes::Date(),
        {
            {"2024-03-05", "datetime.date(2024, 3, 5)"},
            {"2024-03-05T23:30:00-05:00", "datetime.date(2024, 3, 5)"},
            {"5 March 2024", "datetime.date(2024, 3, 5)"},
            {"1700000000", "!ParserError: year 1700000000 is out of range: 1700000000"},
            {"0044-03-15 BC", "!ValueError: year is out of range: '0044-03-15 BC' is before the year 1"},
            {"", "None"},
        });
  // A date-time passes through Date with its time intact, is written in full and counts as valid.
  // DateTime likewise accepts a plain date, but Time refuses a date-time.
  Value dt = vx::DateTime{{2024, 3, 5}, 10, 30, 0, 0, std::nullopt};
  EXPECT_TRUE(DataTypes::Date().str_decode(dt).is_datetime());
  EXPECT_EQ(DataTypes::Date().str_encode(dt), "2024-03-05T10:30:00");
  EXPECT_TRUE(DataTypes::Date().validate(dt));
  EXPECT_TRUE(DataTypes::DateTime().validate(vx::Date{2024, 3, 5}));
  EXPECT_FALSE(DataTypes::Time().validate(dt));
}

// Digits after the sixth decimal are cut and not rounded: .1234567 gives 123456 microseconds. A
// bare time keeps its offset, while a full date-time gives up just its wall time and loses the
// offset. A date alone means midnight.
TEST(TimeType, Decode) {
  check(DataTypes::Time(),
        {
            {"10:30", "datetime.time(10, 30)"},
            {"103000", "datetime.time(10, 30)"},
            {"T10:30:00.1234567", "datetime.time(10, 30, 0, 123456)"},
            {"10:30:00+02:00",
             "datetime.time(10, 30, tzinfo=datetime.timezone(datetime.timedelta(seconds=7200)))"},
            {"2024-03-05T10:30:00+02:00", "datetime.time(10, 30)"},
            {"2024-03-05", "datetime.time(0, 0)"},
            {"", "None"},
            {"nonsense", "!ValueError: Invalid isoformat string: 'nonsense'"},
            {5, "!TypeError: fromisoformat: argument must be str"},
        });
}

TEST(TemporalTypes, Encode) {
  // A fraction is written with six digits and left out when it is zero. An offset of zero is
  // written as +00:00, while no offset at all writes nothing. Offsets are in microseconds, so
  // -3600000000 below is one hour behind UTC.
  vx::DateTime dt{{2024, 3, 5}, 9, 7, 3, 123000, vx::UtcOffset{0}};
  EXPECT_EQ(DataTypes::DateTime().str_encode(dt), "2024-03-05T09:07:03.123000+00:00");
  EXPECT_EQ(DataTypes::DateTime().str_encode(vx::DateTime{{2024, 3, 5}, 9, 7, 3, 0, std::nullopt}),
            "2024-03-05T09:07:03");
  EXPECT_EQ(DataTypes::Time().str_encode(vx::Time{9, 7, 3, 5, vx::UtcOffset{-3600000000}}), "09:07:03.000005-01:00");
  for (const DataType* t : {static_cast<const DataType*>(&DataTypes::DateTime()),
                            static_cast<const DataType*>(&DataTypes::Date()),
                            static_cast<const DataType*>(&DataTypes::Time()),
                            static_cast<const DataType*>(&DataTypes::Duration())}) {
    EXPECT_EQ(t->str_encode(Value()), "");
    EXPECT_EQ(t->str_encode(""), "");
    // Eleven characters are exactly "!TypeError:", so the test fixes the kind of error and leaves
    // each type free in its wording.
    EXPECT_EQ(text_outcome([&] { return *t->str_encode(5); }).substr(0, 11), "!TypeError:") << t->name();
  }
}

// A year counts as 365 days and a month as 30.44, which is 30 days and 38016 seconds. P1Y2M3D is
// thus 428.88 days; the 0.88 is 76032 seconds, and 4:05:06.5 adds 14706.5, giving 429 days and
// 4338.5 seconds. Plain numbers are seconds, and dates count from 1970-01-01 without a zone, so
// text with an offset fails. Text that fits no form ends with the error of float().
TEST(DurationType, Decode) {
  check(DataTypes::Duration(),
        {
            {"PT1H30M", "datetime.timedelta(seconds=5400)"},
            {"P1Y", "datetime.timedelta(days=365)"},
            {"P1M", "datetime.timedelta(days=30, seconds=38016)"},
            {"P2W", "datetime.timedelta(days=14)"},
            {"P1Y2M3DT4H5M6.5S", "datetime.timedelta(days=429, seconds=4338, microseconds=500000)"},
            {"P0.5D", "datetime.timedelta(seconds=43200)"},
            {"P0001-02-03T04:05:06", "datetime.timedelta(days=429, seconds=4338)"},
            {"90", "datetime.timedelta(seconds=90)"},
            {"1.5", "datetime.timedelta(seconds=1, microseconds=500000)"},
            {" -5 ", "datetime.timedelta(days=-1, seconds=86395)"},
            {90, "datetime.timedelta(seconds=90)"},
            {"\xd9\xa9\xd9\xa0", "datetime.timedelta(seconds=90)"},  // Arabic-Indic digits, as float() reads them
            {"1970-01-02", "datetime.timedelta(days=1)"},
            {"1970-01-01T01:00:00", "datetime.timedelta(seconds=3600)"},
            {"1969-12-31", "datetime.timedelta(days=-1)"},
            {"-P1D", "!ValueError: could not convert string to float: '-P1D'"},
            {"pt1h", "!ValueError: could not convert string to float: 'pt1h'"},
            {"abc", "!ValueError: could not convert string to float: 'abc'"},
            {"P", "!ValueError: could not convert string to float: 'P'"},
            {"1970-01-01T00:00:00+01:00", "!TypeError: can't subtract offset-naive and offset-aware datetimes"},
            {"inf", "!OverflowError: cannot convert float infinity to integer"},
            // Python words this one "Python int too large to convert to C int"; the kind is what counts.
            {"1e20", "!OverflowError: days=1157407407407407; must have magnitude <= 999999999"},
            {"nan", "!ValueError: cannot convert float NaN to integer"},
            {"", "None"},
            {Value(), "None"},
            {Value::list(), "!TypeError: float() argument must be a string or a real number, not 'list'"},
        });
}

TEST(DurationType, EncodeAndRoundTrip) {
  // Durations are written as seconds in the form of a Python float: whole values keep ".0", and
  // very small ones use an exponent, so 1 microsecond is 1e-06.
  struct Case {
    std::int64_t us;
    const char* text;
  } cases[] = {{0, "0.0"},           {86400000000, "86400.0"}, {1, "1e-06"},   {50, "5e-05"},
               {3600000000, "3600.0"}, {90500000, "90.5"},     {-5000000, "-5.0"}};
  for (const auto& c : cases) EXPECT_EQ(DataTypes::Duration().str_encode(vx::Duration::from_microseconds(c.us)), c.text);
  // The text goes through a float, yet must come back exact to the microsecond. 98 days and 7
  // microseconds is 8467200.000007 seconds, thirteen significant digits, which a double can still
  // tell apart.
  for (std::int64_t us : {0LL, 1LL, 123456789LL, -98765432LL, 98LL * 86400 * 1000000 + 7, 3600000000LL * 24 * 500}) {
    Value d = vx::Duration::from_microseconds(us);
    Value back = DataTypes::Duration().str_decode(*DataTypes::Duration().str_encode(d));
    EXPECT_TRUE(back == d) << us;
  }
}

}  // namespace
