#pragma once

// Rows and frames as the display tests use them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orlenta/model/alert_row.hpp"

namespace orlenta::testing {

// An alert at 09:31:07 New York time on the 09:31:00 bar, tier A, with company data and no news.
inline model::AlertRow sample_row(std::string symbol = "AAPL") {
  constexpr std::int64_t kSecond = 1'000'000'000;
  constexpr std::int32_t kNewYork = -5 * 3600;
  model::AlertRow row;
  row.timestamp = {.unix_nanos = 1772461867 * kSecond, .offset_seconds = kNewYork};
  row.bar_timestamp = model::DateTime{.unix_nanos = 1772461860 * kSecond, .offset_seconds = kNewYork};
  row.symbol = std::move(symbol);
  row.alert_type = model::AlertType::hod_break;
  row.alert_type_code = U'H';
  row.alert_type_display = "HOD Break";
  row.price = 4.5;
  row.move_percent = 5.25;
  row.volume_display = "1.2M";
  row.volume_ratio = 3.456;
  row.tier = model::QualityTier::A;
  row.tier_display = "A";
  row.country = "US";
  row.float_display = "12.5M";
  row.company_name = "Apple Inc.";
  row.sector = "Technology";
  row.industry = "Consumer Electronics";
  row.data_source = "polygon";
  return row;
}

// A frame's lines as a terminal shows them, without the cursor moves and erases that start them
// (and the autowrap sequence around a frame cut at the terminal's edge).
inline std::vector<std::string> frame_lines(std::string_view frame) {
  std::vector<std::string> result;
  frame.remove_prefix(std::min(frame.find('\r'), frame.size()));
  if (frame.ends_with("\x1b[?7h")) frame.remove_suffix(5);
  while (!frame.empty()) {
    const std::size_t end = frame.find('\n');
    std::string_view line = frame.substr(0, end);
    if (line.substr(0, 4) == "\r\x1b[K") line.remove_prefix(4);
    result.emplace_back(line);
    if (end == std::string_view::npos) break;
    frame.remove_prefix(end + 1);
  }
  return result;
}

}  // namespace orlenta::testing
