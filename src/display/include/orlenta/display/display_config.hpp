#pragma once

#include <cstdint>
#include <string>

namespace orlenta::display {

enum class DisplayMode { compact, standard };

// The largest values the display takes. Beyond them a setting is a mistake that would cost
// gigabytes (a billion lines drawn each tick) or overflow the clock arithmetic, refused at start-up.
inline constexpr std::uint64_t kMaxDisplayLines = 1000;
inline constexpr std::uint64_t kMaxHeldAlerts = 100000;
inline constexpr std::uint64_t kMaxUpdateIntervalMs = 3600000;  // one hour

// The [display] section of the configuration file.
struct DisplayConfig {
  std::uint64_t max_alerts = 1000;
  std::string min_tier = "C";
  bool audio_alerts = true;
  std::uint64_t update_interval_ms = 500;
  std::uint64_t display_lines = 3;
  DisplayMode display_mode = DisplayMode::standard;
  bool always_on_top = false;
};

}  // namespace orlenta::display
