#include "vembrolix/common/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace vembrolix::log {

namespace detail {
std::atomic<int> max_level{-1};
}  // namespace detail

namespace {

std::mutex writer_mutex;
int log_fd = -1;
bool use_color = true;

// Opens the log for appending without following a planted link, and accepts it only when it is a
// regular file owned by us; a file in a shared directory could otherwise be someone else's.
int open_private_append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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

bool install_file_logger(const std::string& path, bool color) {
  int fd = open_private_append(path);
  std::lock_guard lock(writer_mutex);
  if (log_fd >= 0) ::close(log_fd);
  log_fd = fd;
  use_color = color;
  detail::max_level.store(fd >= 0 ? static_cast<int>(Level::info) : -1);
  return fd >= 0;
}

void uninstall() {
  std::lock_guard lock(writer_mutex);
  detail::max_level.store(-1);
  if (log_fd >= 0) ::close(log_fd);
  log_fd = -1;
}

void detail::write(Level level, std::string_view message) {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto since_epoch = now.time_since_epoch();
  const std::time_t seconds =
      static_cast<std::time_t>(duration_cast<std::chrono::seconds>(since_epoch).count());
  const auto micros = (since_epoch % std::chrono::seconds(1)).count();
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);

  fmt::memory_buffer line;
  auto out = std::back_inserter(line);
  const bool color = use_color;
  if (color) fmt::format_to(out, "\x1b[2m");
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
  if (color) {
    fmt::format_to(out, "\x1b[0m {}{}\x1b[0m {}\n", level_color(level), level_text(level), message);
  } else {
    fmt::format_to(out, " {} {}\n", level_text(level), message);
  }

  std::lock_guard lock(writer_mutex);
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

}  // namespace vembrolix::log
