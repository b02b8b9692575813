#include "orlenta/display/number_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace orlenta::display {
namespace {

std::string fixed(double value, int decimals, bool plus) {
  std::array<char, kFixedTextRoom> text{};
  return {text.data(), format_fixed(text.data(), value, decimals, plus)};
}

std::string by_fmt(double value, int decimals, bool plus) {
  return plus ? fmt::format("{:+.{}f}", value, decimals) : fmt::format("{:.{}f}", value, decimals);
}

void expect_as_fmt(double value) {
  for (int decimals = 0; decimals <= 3; ++decimals) {
    for (const bool plus : {false, true}) {
      ASSERT_EQ(fixed(value, decimals, plus), by_fmt(value, decimals, plus))
          << fmt::format("{:.17g} with {} decimals", value, decimals);
    }
  }
}

// Values where a rounding shortcut goes wrong: ties and near-ties in binary (1.005 is just below, 0.125
// exactly on one), signed zeros, negatives that round to zero, the edges of the shortcut's range,
// huge and non-finite values.
TEST(FormatFixed, WritesWhatFmtWritesForTheHardCases) {
  const double kHard[] = {0.0,    -0.0,  0.001,  -0.001,   0.004999, -0.004999, 0.005,
                          -0.005, 0.015, 1.005,  2.675,    0.125,    -0.125,    0.375,
                          12.345, 12.47, 99.995, 999.95,   1e9,      -1e9,      99999999.995,
                          1e10,   1e11,  1.5e11, 1e15 + 1, 1e300,    -1e300,    5e-324,
                          1e-7,   0.05,  0.45,   0.55,     9.9999,   -9.9999,   123456789.125};
  for (const double value : kHard) expect_as_fmt(value);
  expect_as_fmt(std::numeric_limits<double>::max());
  expect_as_fmt(std::numeric_limits<double>::lowest());
  expect_as_fmt(std::numeric_limits<double>::infinity());
  expect_as_fmt(-std::numeric_limits<double>::infinity());
  expect_as_fmt(std::numeric_limits<double>::quiet_NaN());
  // More decimals than the room is made for: cut to the room, never past it.
  std::array<char, kFixedTextRoom> text{};
  EXPECT_EQ(format_fixed(text.data(), -1e300, 40, true), kFixedTextRoom);
  EXPECT_EQ(std::string(text.data(), 5), "-1000");
}

// Prices, moves and ratios as they come (cents and tenths, whose doubles are never exact), and
// values with every bit pattern in the range the table shows.
TEST(FormatFixed, WritesWhatFmtWritesForRandomValues) {
  std::mt19937_64 random(20261218);
  std::uniform_int_distribution<std::int64_t> cents(-10'000'000, 10'000'000);
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  std::uniform_int_distribution<std::uint64_t> bits(0, std::numeric_limits<std::uint64_t>::max());
  for (int i = 0; i < 300'000; ++i) {
    const double value = i % 3 == 0   ? static_cast<double>(cents(random)) / 100
                         : i % 3 == 1 ? wide(random)
                                      : std::bit_cast<double>(bits(random));
    const bool plus = i % 2 == 0;
    const int decimals = i % 4;
    ASSERT_EQ(fixed(value, decimals, plus), by_fmt(value, decimals, plus))
        << fmt::format("{:.17g} with {} decimals", value, decimals);
  }
}

}  // namespace
}  // namespace orlenta::display
