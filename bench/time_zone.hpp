#pragma once

// The local time zone a benchmark runs in, so that local times cost the same on every machine.

#include <cstdlib>
#include <ctime>

#include "orlenta/model/date_time.hpp"

namespace orlenta::bench {

// `zone` as TZ, for this process from now on (the offsets cached so far are forgotten).
inline void use_time_zone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
  orlenta::model::forget_local_zone();
}

}  // namespace orlenta::bench
