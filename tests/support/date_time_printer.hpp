#pragma once

#include <ostream>

#include "orlenta/core/date_time.hpp"

namespace orlenta::core {

// Lets GoogleTest show a date-time as text in failure messages.
inline void PrintTo(const DateTime& value, std::ostream* out) {
  *out << format_rfc3339(value);
}

}  // namespace orlenta::core
