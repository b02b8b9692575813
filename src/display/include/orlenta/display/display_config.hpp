#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orlenta::display {

enum class DisplayMode { compact, standard };

// A desktop notification for each tier-A alert by a terminal sequence (OSC 9 or OSC 777), or none.
enum class NotifySequence { none, osc9, osc777 };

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
  // Opt-in: keys to freeze, scroll, filter and search the rows, a stats line and a help overlay.
  bool interactive = false;
  // Interactive mode: a connection silent for longer than this is marked stale.
  std::optional<std::uint64_t> stale_after_s = std::nullopt;
  NotifySequence notify = NotifySequence::none;
  // Opt-in: at most this many frames a second (the interactive mode draws at most 60 unless set).
  std::optional<std::uint64_t> max_fps = std::nullopt;
  // Opt-in (the interactive mode's default): the columns chosen to fit the terminal's width.
  std::optional<bool> fit = std::nullopt;
  // Opt-in (the interactive mode's default): the link's state on the status line while it is down.
  std::optional<bool> show_link = std::nullopt;
};

// The largest frame rate asked for.
inline constexpr std::uint64_t kMaxFramesPerSecond = 1000;
// The interactive mode's frame rate unless one is set: a display refreshes about this often.
inline constexpr std::uint64_t kInteractiveFramesPerSecond = 60;

}  // namespace orlenta::display
