/*
 * Checks the DateTime helpers: parsing and writing RFC 3339 text, splitting a value into
 * wall-clock fields, and changing its offset. A DateTime is an instant in nanoseconds since 1970
 * in UTC plus an offset in seconds that affects only how it is shown, and the tests check the two
 * parts separately. The tables cover the places where arithmetic tends to slip: times before 1970,
 * the ends of the 64-bit range, leap days and daylight saving changes. The to_local tests set the
 * process's time zone through ScopedTimeZone before they convert.
 */
#include "orlenta/model/date_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "date_time_printer.hpp"
#include "scoped_time_zone.hpp"

namespace orlenta::model {
namespace {

using testing::ScopedTimeZone;

constexpr std::int64_t kSecond = 1'000'000'000;
// 2026-03-02T14:30:05Z
constexpr std::int64_t kAlertSeconds = 1'772'461'805;

// The offset is subtracted to get the instant and is also kept: 09:30:05-05:00 and 20:00:05+05:30
// are both 14:30:05Z but differ in offset_seconds. A fraction is scaled by its number of digits,
// so .5 is 500,000,000 ns. One nanosecond before 1970 is -1.
TEST(ParseRfc3339Test, AcceptsDateTimesWithAnOffset) {
  struct Case {
    const char* text;
    std::int64_t unix_nanos;
    std::int32_t offset_seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-03-02T14:30:05Z", kAlertSeconds * kSecond, 0},
      {"2026-03-02t14:30:05z", kAlertSeconds * kSecond, 0},
      {"2026-03-02T14:30:05+00:00", kAlertSeconds * kSecond, 0},
      {"2026-03-02T14:30:05-00:00", kAlertSeconds * kSecond, 0},
      {"2026-03-02T09:30:05-05:00", kAlertSeconds * kSecond, -5 * 3600},
      {"2026-03-02T20:00:05+05:30", kAlertSeconds * kSecond, 19800},
      {"2026-03-02T14:30:05.5Z", kAlertSeconds * kSecond + 500'000'000, 0},
      {"2026-03-02T14:30:05.123456789Z", kAlertSeconds * kSecond + 123'456'789, 0},
      // Digits below a nanosecond are dropped, not rounded.
      {"2026-03-02T14:30:05.123456789999Z", kAlertSeconds * kSecond + 123'456'789, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 0},
      {"2024-02-29T00:00:00Z", 1'709'164'800 * kSecond, 0},
      {"2000-02-29T12:00:00Z", 951'825'600 * kSecond, 0},
      // A leap second counts as the first second of the next minute.
      {"2016-12-31T23:59:60Z", 1'483'228'800 * kSecond, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->unix_nanos, c.unix_nanos) << c.text;
    EXPECT_EQ(parsed->offset_seconds, c.offset_seconds) << c.text;
  }
}

// Parsing is all or nothing, so a valid start with trailing text fails too. Second 60 is accepted
// as a leap second, but 61 is not. 1900 is no leap year because it divides by 100 but not by 400.
// In the non-digit cases '/' and ':' are the neighbours of '0' and '9', and \xB2 is the byte of
// '2' with its top bit set, which a check that masks that bit would let through.
TEST(ParseRfc3339Test, RejectsEverythingElse) {
  const char* const cases[] = {
      "",
      "2026-03-02",
      "2026-03-02T14:30:05",         // no offset
      "2026-03-02 14:30:05Z",        // space for T
      "2026-03-02T14:30Z",           // no seconds
      "2026-3-02T14:30:05Z",         // one-digit month
      "2026-03-02T14:30:05.Z",       // point without digits
      "2026-03-02T14:30:05+0100",    // offset without colon
      "2026-03-02T14:30:05+01",      //
      "2026-03-02T14:30:05+01:00 ",  // trailing text
      "2026-03-02T14:30:05ZZ",       //
      "2026-13-02T14:30:05Z",        // month 13
      "2026-00-02T14:30:05Z",        //
      "2026-03-32T14:30:05Z",        // day 32
      "2026-04-31T14:30:05Z",        // April has 30 days
      "2026-02-29T14:30:05Z",        // not a leap year
      "1900-02-29T14:30:05Z",        //
      "2026-03-02T24:00:00Z",        // hour 24
      "2026-03-02T14:60:05Z",        // minute 60
      "2026-03-02T14:30:61Z",        // second 61
      "2026-03-02T14:30:05+24:00",   // offset hour 24
      "2026-03-02T14:30:05+01:60",   //
      "+2026-03-02T14:30:05Z",       //
      "2026-03-02T14:30:0xZ",        //
      "202a-03-02T14:30:05Z",        // a non-digit in each field, just below and above the digits
      "2026-0:-02T14:30:05Z",        //
      "2026-03-0\xB2T14:30:05Z",     //
      "2026-03-02T1/:30:05Z",        //
      "2026-03-02T14:/0:05Z",        //
      "2026-03-02T14:30:05+0/:00",   //
      "2026-03-02T14:30:05+01:0:",   //
      "2300-01-01T00:00:00Z",        // beyond the nanosecond clock's range
      "1600-01-01T00:00:00Z",        //
  };
  for (const char* text : cases) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

// The fraction has 0, 3, 6 or 9 digits, so 123,000 ns is .000123 and 123,456,780 ns keeps its last
// zero. The value -1 must round down to second 59 with 999,999,999 ns, not up to 1970. For -09:30
// both hours and minutes are taken off: 14:30:05 becomes 05:00:05.
TEST(FormatRfc3339Test, WritesSecondsTheShortestExactFractionAndTheOffset) {
  struct Case {
    DateTime value;
    const char* text;
  };
  const Case cases[] = {
      {{kAlertSeconds * kSecond, 0}, "2026-03-02T14:30:05+00:00"},
      {{kAlertSeconds * kSecond + 500'000'000, 0}, "2026-03-02T14:30:05.500+00:00"},
      {{kAlertSeconds * kSecond + 123'000, 0}, "2026-03-02T14:30:05.000123+00:00"},
      {{kAlertSeconds * kSecond + 123'456'780, 0}, "2026-03-02T14:30:05.123456780+00:00"},
      {{kAlertSeconds * kSecond + 1, 0}, "2026-03-02T14:30:05.000000001+00:00"},
      {{kAlertSeconds * kSecond, -5 * 3600}, "2026-03-02T09:30:05-05:00"},
      {{kAlertSeconds * kSecond, 19800}, "2026-03-02T20:00:05+05:30"},
      {{kAlertSeconds * kSecond, -(9 * 3600 + 30 * 60)}, "2026-03-02T05:00:05-09:30"},
      {{-1, 0}, "1969-12-31T23:59:59.999999999+00:00"},
      {{0, 3600}, "1970-01-01T01:00:00+01:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.value), c.text);
}

// Only text in the writer's own form comes back unchanged, so the inputs use 3, 6 or 9 digits and
// a numeric offset; a Z would return as +00:00. The last two are the largest and smallest 64-bit
// nanosecond values. For the smallest, the whole second alone lies below the range, so multiplying
// it out before adding the fraction would overflow.
TEST(FormatRfc3339Test, RoundTripsThroughParse) {
  for (const char* text : {"2026-03-02T09:30:05.123-05:00", "1999-12-31T23:59:59.000001+14:00",
                           "2262-04-11T23:47:16.854775807+00:00", "1677-09-21T00:12:43.145224192+00:00"}) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(format_rfc3339(*parsed), text);
  }
}

TEST(CivilTimeTest, ShowsTheWallClockOfTheValuesOwnOffset) {
  // The fraction is one nanosecond short of the next second, so rounding instead of cutting would
  // show second 6.
  const DateTime value{kAlertSeconds * kSecond + 999'999'999, -5 * 3600};
  const CivilTime civil = civil_time(value);
  EXPECT_EQ(civil.year, 2026);
  EXPECT_EQ(civil.month, 3);
  EXPECT_EQ(civil.day, 2);
  EXPECT_EQ(civil.hour, 9);
  EXPECT_EQ(civil.minute, 30);
  EXPECT_EQ(civil.second, 5);

  // Division that truncates toward zero would give 1970-01-01T00:00:00 here.
  const CivilTime before_epoch = civil_time(DateTime{-1, 0});
  EXPECT_EQ(before_epoch.year, 1969);
  EXPECT_EQ(before_epoch.hour, 23);
  EXPECT_EQ(before_epoch.second, 59);
}

// Changing the offset must not shift the nanoseconds; the extra 42 would reveal a loss of
// precision.
TEST(OffsetConversionTest, KeepsTheInstant) {
  const DateTime value{kAlertSeconds * kSecond + 42, 19800};
  EXPECT_EQ(to_utc(value), (DateTime{value.unix_nanos, 0}));
  EXPECT_EQ(with_offset(value, -3600), (DateTime{value.unix_nanos, -3600}));
}

// The table brackets both clock changes, with a time just before and one exactly at each switch.
// The offset must come from the instant being converted, not from the time at which the test runs.
TEST(ToLocalTest, UsesTheZonesOffsetAtThatInstant) {
  ScopedTimeZone zone(testing::kNewYork);
  struct Case {
    const char* utc;
    std::int32_t offset_seconds;
  };
  // Daylight saving time in New York began at 2026-03-08T07:00:00Z and ends at 2026-11-01T06:00:00Z.
  const Case cases[] = {
      {"2026-03-02T14:30:05Z", -5 * 3600}, {"2026-03-08T06:59:59.999Z", -5 * 3600},
      {"2026-03-08T07:00:00Z", -4 * 3600}, {"2026-07-01T12:00:00Z", -4 * 3600},
      {"2026-11-01T05:59:59Z", -4 * 3600}, {"2026-11-01T06:00:00Z", -5 * 3600},
  };
  for (const Case& c : cases) {
    // Dereferenced without a check, so each text in the table has to be a valid RFC 3339 time.
    const DateTime utc = *parse_rfc3339(c.utc);
    // Twice: the second answer comes from the cache.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(to_local(utc), (DateTime{utc.unix_nanos, c.offset_seconds})) << c.utc;
  }
  const CivilTime civil = civil_time(to_local(*parse_rfc3339("2026-03-02T19:30:05+00:00")));
  EXPECT_EQ(civil.hour, 14);
  EXPECT_EQ(civil.minute, 30);
}

// Converts one instant under different zones in turn. A cache keyed by the instant alone would
// repeat New York's -18000 in the next block, so a change of zone has to invalidate it.
TEST(ToLocalTest, NoticesAChangeOfZone) {
  const DateTime instant = *parse_rfc3339("2026-03-02T14:30:05Z");
  {
    ScopedTimeZone zone(testing::kNewYork);
    EXPECT_EQ(to_local(instant).offset_seconds, -5 * 3600);
  }
  {
    ScopedTimeZone zone(testing::kIndia);
    EXPECT_EQ(to_local(instant).offset_seconds, 19800);
  }
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(to_local(instant).offset_seconds, 0);
  }
  {
    // Going back to the first zone shows that its answer returns after others have been in use.
    ScopedTimeZone zone(testing::kNewYork);
    EXPECT_EQ(to_local(instant).offset_seconds, -5 * 3600);
  }
}

}  // namespace
}  // namespace orlenta::model
