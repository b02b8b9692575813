#include "orlenta/display/number_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace orlenta::display {

// Every new row draws its price, its move and its volume ratio; through fmt's general routine for a
// fixed precision the three took 165 ns of the 2.2 µs that an alert costs from its text to its frame
// (measured with the alert path's benchmark). A value whose scaled form lies clearly away from a
// rounding boundary (nearly all of them) is rounded here from the scaled double: below 1e11 the
// product's own rounding error stays under 1e-5, far inside the margin of 0.01 kept from the
// boundary, so the result is the one the exact value gives. The rest, and huge or non-finite values,
// go to fmt.
std::size_t format_fixed(char* out, double value, int decimals, bool plus) noexcept {
  constexpr std::array<double, 4> kScale = {1, 10, 100, 1000};
  constexpr double kLargest = 1e11;
  constexpr double kMargin = 0.49;
  if (decimals >= 0 && decimals < static_cast<int>(kScale.size())) {
    const double scaled = std::fabs(value) * kScale[static_cast<std::size_t>(decimals)];
    // The nearest whole number by truncation (no call into the maths library): exact enough, since
    // a value near the middle between two goes to fmt anyway. NaN fails the first test.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): the margin test below sends the halves to fmt
    auto units = scaled < kLargest ? static_cast<std::uint64_t>(scaled + 0.5) : 0;
    if (scaled < kLargest && std::fabs(scaled - static_cast<double>(units)) <= kMargin) {
      std::array<char, 24> digits{};
      std::size_t count = 0;
      do {
        digits[count++] = static_cast<char>('0' + units % 10);
        units /= 10;
      } while (units != 0 || count <= static_cast<std::size_t>(decimals));
      std::size_t length = 0;
      if (std::signbit(value)) {
        out[length++] = '-';
      } else if (plus) {
        out[length++] = '+';
      }
      while (count > 0) {
        if (count == static_cast<std::size_t>(decimals)) out[length++] = '.';
        out[length++] = digits[--count];
      }
      return length;
    }
  }
  const auto written = plus ? fmt::format_to_n(out, kFixedTextRoom, "{:+.{}f}", value, decimals)
                            : fmt::format_to_n(out, kFixedTextRoom, "{:.{}f}", value, decimals);
  return std::min(written.size, kFixedTextRoom);  // never more than was written, whatever is asked
}

}  // namespace orlenta::display
