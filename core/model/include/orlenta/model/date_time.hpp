#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orlenta::model {

// An instant together with the UTC offset it is shown in. Alert times are held in the machine's
// local offset (worked out when they are decoded), news times keep the offset they were sent with,
// and the evaluated-alert times are held in UTC (offset 0).
struct DateTime {
  std::int64_t unix_nanos = 0;      // nanoseconds since 1970-01-01T00:00:00Z
  std::int32_t offset_seconds = 0;  // offset of the wall clock from UTC

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Parses an RFC 3339 date-time ("2026-03-02T14:30:05.123+01:00", "...Z"): the offset is required,
// the fraction optional. Returns nothing when the text is not such a date-time.
std::optional<DateTime> parse_rfc3339(std::string_view text) noexcept;

// The same instant shown in another offset.
DateTime with_offset(DateTime value, std::int32_t offset_seconds) noexcept;
// The same instant in the machine's local time zone (tzset() rules; DST-aware).
DateTime to_local(DateTime value) noexcept;
// Makes the next to_local, on every thread, look the local zone up again: for whoever changes TZ
// while the program runs (tests do). The zone file itself is looked at again at least once a second.
void forget_local_zone() noexcept;
DateTime to_utc(DateTime value) noexcept;

// RFC 3339 text of the value in its own offset: seconds always, a fraction only when not zero
// (3, 6 or 9 digits, whichever is exact), the offset as +HH:MM ("+00:00" for UTC).
std::string format_rfc3339(DateTime value);

// UTC to the microsecond (cut, not rounded), always with six digits and "Z":
// "2025-12-17T14:26:28.123456Z". Years 0000 to 9999, as RFC 3339 has them.
void append_utc_micros(std::string& out, std::int64_t unix_nanos);

// Wall-clock fields of the value in its own offset.
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime civil_time(DateTime value) noexcept;

}  // namespace orlenta::model
