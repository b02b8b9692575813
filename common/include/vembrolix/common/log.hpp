#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

// The process-wide structured logger: one line per record, a UTC time stamp with microseconds, the
// level and the message. Until a file is installed (or when it could not be opened) nothing is logged.
namespace vembrolix::common::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3 };

namespace detail {
extern std::atomic<int> max_level;  // records above this level are dropped; -1 logs nothing
// `format` is the record's format text: it names the kind of line whose rate is bounded.
void write(Level level, std::string_view format, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Opens `path` for appending as files::open_private_append does (no links followed, mode 0600, only
// a regular file of our own, never blocking on a FIFO) and logs INFO and above into it. Returns false,
// leaving logging off, when the file is unusable. Colour escapes stay on unless `color` is false.
bool install_file_logger(const std::string& path, bool color);
// Switches logging off and closes the file (tests), after flush_left_out().
void uninstall();

// Lines of one kind beyond a burst are bounded in rate (a flood of bad messages cannot fill the disk):
// the first lines of a kind are written as they come, then at most ten a second, and a line a second
// says how many were left out. This writes those summaries now, also for the last second (at the end).
void flush_left_out();

// The most bytes of one record's message that reach the file; the rest is cut, with the full length said.
inline constexpr std::size_t kMessageLimit = 1024;

// Text from outside (a server, a broker, a file) in the form that may reach a log line or standard
// error: control characters escaped (`\n`, `\t`, `\x1b`, `\u{9b}` for C1 controls), bytes that are
// not UTF-8 as `\xNN`, and a text longer than `limit` bytes cut there with its full length said. A
// line of anyone's making can then neither start a forged record nor run escapes in a terminal.
std::string escape_outside(std::string_view text, std::size_t limit = kMessageLimit);

template <typename... Args>
void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  const fmt::string_view text = format;
  detail::write(level, std::string_view(text.data(), text.size()),
                fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, format, std::forward<Args>(args)...);
}

}  // namespace vembrolix::common::log
