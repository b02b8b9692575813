#include "orlenta/model/date_time.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>

namespace orlenta::model {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr bool is_leap_year(int year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr int days_in_month(int year, int month) noexcept {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
constexpr std::int64_t days_from_civil(int year, int month, int day) noexcept {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
  int year, month, day;
};

constexpr CivilDate civil_from_days(std::int64_t days) noexcept {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)};
}

// Reads exactly `count` decimal digits at `pos`; -1 when any of them is not a digit.
int read_digits(std::string_view text, std::size_t pos, std::size_t count) noexcept {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Seconds and nanoseconds of the wall clock the value shows (its instant moved by its offset).
struct WallClock {
  std::int64_t seconds;  // since 1970-01-01T00:00:00 of that wall clock
  std::int32_t nanos;
};

constexpr WallClock wall_clock(DateTime value) noexcept {
  const std::int64_t seconds = floor_div(value.unix_nanos, kNanosPerSecond);
  // The remainder taken directly: seconds * 10^9 overflows at the earliest representable instant.
  std::int64_t nanos = value.unix_nanos % kNanosPerSecond;
  if (nanos < 0) nanos += kNanosPerSecond;
  return {seconds + value.offset_seconds, static_cast<std::int32_t>(nanos)};
}

// Bumped by forget_local_zone(): every thread's cache of offsets belongs to one generation.
std::atomic<std::uint32_t> local_zone_generation{0};

// The local offset at an instant. localtime_r is slow and takes a process-wide lock, so the answer
// is kept per quarter hour (offsets change only on quarter-hour boundaries) in a cache per thread
// that holds a few days of quarter hours. The zone itself is looked up again (tzset, which stats the
// zone file when TZ is unset) at most once a second when an offset is missing, and at once after
// forget_local_zone(). TZ is not read on every call: getenv walks the whole environment, three
// times per alert (its two times and the status line's clock).
std::int32_t local_offset_at(std::int64_t unix_seconds) noexcept {
  struct Entry {
    std::int64_t bucket = 0;
    std::int32_t offset = 0;
    bool valid = false;
  };
  struct Cache {
    std::uint32_t generation = 0;
    std::chrono::steady_clock::time_point zone_checked{};
    bool zone_known = false;
    std::array<Entry, 512> entries{};
  };
  constexpr std::int64_t kBucketSeconds = std::int64_t{15} * 60;
  constexpr auto kZoneRecheck = std::chrono::seconds(1);
  thread_local Cache cache;

  const std::uint32_t generation = local_zone_generation.load(std::memory_order_acquire);
  const std::int64_t bucket = floor_div(unix_seconds, kBucketSeconds);
  Entry& entry = cache.entries[static_cast<std::size_t>(bucket) % cache.entries.size()];
  if (cache.zone_known && generation == cache.generation && entry.valid && entry.bucket == bucket) {
    return entry.offset;
  }

  const auto now = std::chrono::steady_clock::now();
  if (!cache.zone_known || generation != cache.generation || now - cache.zone_checked >= kZoneRecheck) {
    tzset();
    cache.generation = generation;
    cache.zone_checked = now;
    cache.zone_known = true;
    cache.entries.fill(Entry{});  // the zone may have changed under the same name
  }
  const auto time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  const std::int32_t offset =
      localtime_r(&time, &local) != nullptr ? static_cast<std::int32_t>(local.tm_gmtoff) : 0;
  entry = Entry{bucket, offset, true};
  return offset;
}

// `number` (not negative) in exactly `width` digits, zeros in front; returns the end.
char* put_digits(char* out, std::int64_t number, int width) noexcept {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  return out + width;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) noexcept {
  // 2026-03-02T14:30:05[.fraction](Z|+hh:mm|-hh:mm)
  constexpr std::size_t kShortest = 20;  // "2026-03-02T14:30:05Z"
  if (text.size() < kShortest) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const int year = read_digits(text, 0, 4);
  const int month = read_digits(text, 5, 2);
  const int day = read_digits(text, 8, 2);
  const int hour = read_digits(text, 11, 2);
  const int minute = read_digits(text, 14, 2);
  const int second = read_digits(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60) {
    return std::nullopt;
  }
  if (day > days_in_month(year, month)) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t first_digit = pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {  // digits below a nanosecond are dropped
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == first_digit) return std::nullopt;
    constexpr std::array<std::int64_t, 10> kScale = {
        1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000, 10'000, 1000, 100, 10, 1};
    nanos *= kScale[digits];
  }

  if (pos >= text.size()) return std::nullopt;
  std::int32_t offset = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    if (text.size() - pos != 6 || text[pos + 3] != ':') return std::nullopt;
    const int offset_hours = read_digits(text, pos + 1, 2);
    const int offset_minutes = read_digits(text, pos + 4, 2);
    if (offset_hours < 0 || offset_hours > 23 || offset_minutes < 0 || offset_minutes > 59)
      return std::nullopt;
    offset = (offset_hours * 60 + offset_minutes) * 60 * (zone == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // A leap second (:60) is taken as the first second of the next minute.
  const std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay +
                               std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offset;
  // Before 1970 the fraction is taken from the next second, so that the earliest representable
  // instant does not overflow on the way.
  const bool borrow = seconds < 0 && nanos > 0;
  std::int64_t unix_nanos = 0;
  if (__builtin_mul_overflow(borrow ? seconds + 1 : seconds, kNanosPerSecond, &unix_nanos) ||
      __builtin_add_overflow(unix_nanos, borrow ? nanos - kNanosPerSecond : nanos, &unix_nanos)) {
    return std::nullopt;  // outside the years 1677 to 2262
  }
  return DateTime{unix_nanos, offset};
}

DateTime with_offset(DateTime value, std::int32_t offset_seconds) noexcept {
  return DateTime{value.unix_nanos, offset_seconds};
}

void forget_local_zone() noexcept {
  local_zone_generation.fetch_add(1, std::memory_order_release);
}

DateTime to_local(DateTime value) noexcept {
  return with_offset(value, local_offset_at(floor_div(value.unix_nanos, kNanosPerSecond)));
}

DateTime to_utc(DateTime value) noexcept {
  return with_offset(value, 0);
}

CivilTime civil_time(DateTime value) noexcept {
  const WallClock wall = wall_clock(value);
  const std::int64_t days = floor_div(wall.seconds, kSecondsPerDay);
  const auto second_of_day = static_cast<int>(wall.seconds - days * kSecondsPerDay);
  const CivilDate date = civil_from_days(days);
  return CivilTime{date.year,         date.month, date.day, second_of_day / 3600, second_of_day / 60 % 60,
                   second_of_day % 60};
}

std::string format_rfc3339(DateTime value) {
  // A fixed layout, written digit by digit: this runs for every converted alert.
  const CivilTime civil = civil_time(value);
  const std::int32_t nanos = wall_clock(value).nanos;
  char text[40];
  char* out = text;
  auto put = [&out](std::int64_t number, int width) { out = put_digits(out, number, width); };
  put(civil.year, 4);
  *out++ = '-';
  put(civil.month, 2);
  *out++ = '-';
  put(civil.day, 2);
  *out++ = 'T';
  put(civil.hour, 2);
  *out++ = ':';
  put(civil.minute, 2);
  *out++ = ':';
  put(civil.second, 2);
  if (nanos != 0) {
    *out++ = '.';
    if (nanos % 1'000'000 == 0) {
      put(nanos / 1'000'000, 3);
    } else if (nanos % 1000 == 0) {
      put(nanos / 1000, 6);
    } else {
      put(nanos, 9);
    }
  }
  // Offsets are whole minutes in practice; seconds of an odd historical offset are not written.
  const std::int32_t offset_minutes = value.offset_seconds / 60;
  const std::int32_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  *out++ = value.offset_seconds < 0 ? '-' : '+';
  put(magnitude / 60, 2);
  *out++ = ':';
  put(magnitude % 60, 2);
  return std::string(text, out);
}

void append_utc_micros(std::string& out, std::int64_t unix_nanos) {
  // Digit by digit, as above: a recording writes one per message.
  const std::int64_t seconds = floor_div(unix_nanos, kNanosPerSecond);
  const std::int64_t micros = (unix_nanos - seconds * kNanosPerSecond) / 1000;
  const CivilTime civil = civil_time(DateTime{.unix_nanos = seconds * kNanosPerSecond, .offset_seconds = 0});
  char text[32];
  char* end = put_digits(text, civil.year, 4);
  *end++ = '-';
  end = put_digits(end, civil.month, 2);
  *end++ = '-';
  end = put_digits(end, civil.day, 2);
  *end++ = 'T';
  end = put_digits(end, civil.hour, 2);
  *end++ = ':';
  end = put_digits(end, civil.minute, 2);
  *end++ = ':';
  end = put_digits(end, civil.second, 2);
  *end++ = '.';
  end = put_digits(end, micros, 6);
  *end++ = 'Z';
  out.append(text, end);
}

}  // namespace orlenta::model
