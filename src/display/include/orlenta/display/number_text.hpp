#pragma once

// Numbers of a row as the table shows them.

#include <cstddef>

namespace orlenta::display {

// Room that format_fixed needs: any double with its sign, a point and three decimals.
inline constexpr std::size_t kFixedTextRoom = 330;

// `value` with `decimals` (0 to 3) digits after the point into `out` (kFixedTextRoom bytes), exactly
// as fmt writes "{:.Nf}" (with `plus`, "{:+.Nf}"): rounded from the double's exact value, the sign
// kept on a negative value that rounds to zero. Returns the length.
std::size_t format_fixed(char* out, double value, int decimals, bool plus = false) noexcept;

}  // namespace orlenta::display
