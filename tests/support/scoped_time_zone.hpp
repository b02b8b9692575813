#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "orlenta/model/date_time.hpp"

namespace orlenta::testing {

// Sets the process's local time zone (the TZ variable) for one test and puts the old one back.
// POSIX zone rules ("EST5EDT,M3.2.0,M11.1.0") keep the tests independent of the installed tzdata.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
    model::forget_local_zone();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    model::forget_local_zone();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// New York rules: UTC-5, and UTC-4 from the second Sunday of March to the first Sunday of November.
inline constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
inline constexpr const char* kIndia = "IST-5:30";

}  // namespace orlenta::testing
