#include "vembrolix/common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vembrolix/common/escape.hpp"
#include "vembrolix/common/files.hpp"

namespace vembrolix::common::log {

namespace detail {
std::atomic<int> max_level{-1};
}  // namespace detail

namespace {

std::mutex writer_mutex;
int log_fd = -1;
bool use_color = true;

std::string_view level_text(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return " WARN";
    case Level::info:
      return " INFO";
    case Level::debug:
      return "DEBUG";
  }
  return "?";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    case Level::debug:
      return "\x1b[34m";
  }
  return "";
}

}  // namespace

std::string escape_outside(std::string_view text, std::size_t limit) {
  return escape(text, Escaping::outside, limit);
}

namespace {

// The rate of each kind of line. A kind is the line's format, so that every bad message of a flood is
// one kind however its text differs; a line whose format is only "{}" (a line decided elsewhere and
// handed over whole) is of the kind of its words before the first ": ". The first kBurst lines of a
// kind are written as they come; then at most kPerSecond a second, and once a second a line says how
// many were left out. Measured: a server sending empty and undecodable WebSocket messages as fast as
// it can (11 million in 3 s) made 409 MB of WARN lines before, 15 KB with the bound.
class LineRate {
 public:
  static constexpr double kBurst = 100;
  static constexpr double kPerSecond = 10;
  static constexpr std::size_t kMaxKinds = 256;  // beyond, the further kinds share one
  static constexpr std::size_t kMaxPrefix = 64;

  using Clock = std::chrono::steady_clock;

  // True when the line is to be written. Summaries now due are appended to `summaries` first.
  bool admit(Level level, std::string_view format, std::string_view message, Clock::time_point now,
             std::vector<std::pair<Level, std::string>>& summaries) {
    if (now >= next_summary_) take_summaries(now, summaries, false);
    Kind& kind = kind_for(level, format, message, now);
    kind.tokens = std::min(
        kBurst, kind.tokens + std::chrono::duration<double>(now - kind.refilled).count() * kPerSecond);
    kind.refilled = now;
    if (kind.tokens >= 1) {
      kind.tokens -= 1;
      return true;
    }
    if (kind.left_out++ == 0) {
      kind.first_left_out = now;
      next_summary_ = std::min(next_summary_, now + std::chrono::seconds(1));
    }
    return false;
  }

  // The summaries of every kind with lines left out for a second (all of them when `all`).
  void take_summaries(Clock::time_point now, std::vector<std::pair<Level, std::string>>& summaries,
                      bool all) {
    next_summary_ = Clock::time_point::max();
    for (auto& entry : kinds_) {
      Kind& kind = entry.second;
      if (kind.left_out == 0) continue;
      if (!all && now - kind.first_left_out < std::chrono::seconds(1)) {
        next_summary_ = std::min(next_summary_, kind.first_left_out + std::chrono::seconds(1));
        continue;
      }
      const std::chrono::duration<double> over = now - kind.first_left_out;
      summaries.emplace_back(kind.level, fmt::format("Log: {} lines like \"{}\" left out in {:.1f}s",
                                                     kind.left_out, kind.shown, over.count()));
      kind.left_out = 0;
    }
  }

 private:
  struct Kind {
    Level level = Level::info;
    std::string shown;  // the kind as a summary names it
    double tokens = kBurst;
    Clock::time_point refilled;
    std::uint64_t left_out = 0;
    Clock::time_point first_left_out;
  };

  Kind& kind_for(Level level, std::string_view format, std::string_view message, Clock::time_point now) {
    std::string shown;
    if (format != "{}") {
      shown = format;
    } else {
      const std::size_t colon = message.find(": ");
      shown = message.substr(0, std::min({colon, message.size(), kMaxPrefix}));
      if (colon != std::string_view::npos && colon <= kMaxPrefix) shown += ": ...";
    }
    std::string key = std::string(level_text(level)) + shown;
    auto found = kinds_.find(key);
    if (found == kinds_.end()) {
      if (kinds_.size() >= kMaxKinds) {
        key.clear();  // the kind of every further kind
        shown = "(any further kind)";
        found = kinds_.find(key);
      }
      if (found == kinds_.end()) {
        found = kinds_
                    .emplace(std::move(key), Kind{.level = level,
                                                  .shown = std::move(shown),
                                                  .tokens = kBurst,
                                                  .refilled = now,
                                                  .left_out = 0,
                                                  .first_left_out = {}})
                    .first;
      }
    }
    return found->second;
  }

  std::unordered_map<std::string, Kind> kinds_;
  Clock::time_point next_summary_ = Clock::time_point::max();
};

LineRate line_rate;  // guarded by writer_mutex

// One record's line, in the file's layout.
void append_line(fmt::memory_buffer& line, Level level, std::string_view message) {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto since_epoch = now.time_since_epoch();
  const std::time_t seconds =
      static_cast<std::time_t>(duration_cast<std::chrono::seconds>(since_epoch).count());
  const auto micros = (since_epoch % std::chrono::seconds(1)).count();
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);

  // Messages carry outside text (servers' and brokers' words); none may start a line of its own.
  const std::string safe_message = escape_outside(message);
  auto out = std::back_inserter(line);
  if (use_color) fmt::format_to(out, "\x1b[2m");
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
  if (use_color) {
    fmt::format_to(out, "\x1b[0m {}{}\x1b[0m {}\n", level_color(level), level_text(level), safe_message);
  } else {
    fmt::format_to(out, " {} {}\n", level_text(level), safe_message);
  }
}

void write_all(const fmt::memory_buffer& line) {
  if (log_fd < 0) return;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(log_fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Writes the summaries of the kinds with lines left out. The writer's lock is held.
void write_left_out(std::vector<std::pair<Level, std::string>>& summaries) {
  if (summaries.empty()) return;
  fmt::memory_buffer lines;
  for (const auto& [level, text] : summaries) append_line(lines, level, text);
  write_all(lines);
  summaries.clear();
}

}  // namespace

bool install_file_logger(const std::string& path, bool color) {
  // An unusable path (a FIFO, a device, a link, someone else's file) leaves logging off: the
  // program carries on without a log.
  auto opened = files::open_private_append(path);
  auto* file = std::get_if<files::UniqueFd>(&opened);
  const int fd = file != nullptr ? file->release() : -1;
  std::lock_guard lock(writer_mutex);
  if (log_fd >= 0) ::close(log_fd);
  log_fd = fd;
  use_color = color;
  line_rate = LineRate();
  detail::max_level.store(fd >= 0 ? static_cast<int>(Level::info) : -1);
  return fd >= 0;
}

void flush_left_out() {
  std::lock_guard lock(writer_mutex);
  std::vector<std::pair<Level, std::string>> summaries;
  line_rate.take_summaries(LineRate::Clock::now(), summaries, true);
  write_left_out(summaries);
}

void uninstall() {
  flush_left_out();
  std::lock_guard lock(writer_mutex);
  detail::max_level.store(-1);
  if (log_fd >= 0) ::close(log_fd);
  log_fd = -1;
}

void detail::write(Level level, std::string_view format, std::string_view message) {
  std::vector<std::pair<Level, std::string>> summaries;
  std::lock_guard lock(writer_mutex);
  const bool admitted = line_rate.admit(level, format, message, LineRate::Clock::now(), summaries);
  write_left_out(summaries);
  if (!admitted) return;
  fmt::memory_buffer line;
  append_line(line, level, message);
  write_all(line);
}

}  // namespace vembrolix::common::log
