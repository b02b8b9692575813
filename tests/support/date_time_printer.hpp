#pragma once

#include <ostream>

#include "orlenta/model/date_time.hpp"

namespace orlenta::model {

// Lets GoogleTest show a date-time as text in failure messages.
inline void PrintTo(const DateTime& value, std::ostream* out) {
  *out << format_rfc3339(value);
}

}  // namespace orlenta::model
