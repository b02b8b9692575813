#include "orlenta/display/terminal_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace orlenta::display {

namespace {

// What one write of `bytes` did: the bytes it took, and the error number when it failed (EAGAIN
// when a non-blocking descriptor takes nothing more now).
struct Written {
  std::size_t bytes = 0;
  int error = 0;
};

Written write_some(int fd, std::string_view bytes) {
  Written done;
  while (done.bytes < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done.bytes, bytes.size() - done.bytes);
    if (written > 0) {
      done.bytes += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      done.error = written < 0 ? (errno == EWOULDBLOCK ? EAGAIN : errno) : EIO;
      break;
    }
  }
  return done;
}

// Waits for `fd` to take more until `deadline`; false when it passed.
bool wait_writable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    const int got = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (got > 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

constexpr std::chrono::milliseconds kStderrLimit{250};

}  // namespace

void TerminalOutput::write_stdout(std::string_view bytes) {
  if (stdout_error_ != 0) return;
  if (!waiting_.empty()) {  // behind: in order after what waits
    waiting_.append(bytes);
    return;
  }
  const Written done = write_some(stdout_fd_, bytes);
  if (done.error == EAGAIN) {
    waiting_.assign(bytes.substr(done.bytes));
    if (on_blocked_) on_blocked_();
  } else {
    stdout_error_ = done.error;
  }
}

bool TerminalOutput::write_more() {
  if (waiting_.empty() || stdout_error_ != 0) {
    waiting_.clear();
    return true;
  }
  const Written done = write_some(stdout_fd_, waiting_);
  waiting_.erase(0, done.bytes);
  if (done.error == EAGAIN) return false;
  stdout_error_ = done.error;
  waiting_.clear();
  return true;
}

void TerminalOutput::drain_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!write_more()) {
    if (!wait_writable(stdout_fd_, deadline)) {
      waiting_.clear();  // the terminal does not read: nobody will see the rest
      return;
    }
  }
}

void TerminalOutput::write_stderr(std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + kStderrLimit;
  for (;;) {
    const Written done = write_some(stderr_fd_, bytes);
    bytes.remove_prefix(done.bytes);
    if (done.error != EAGAIN || !wait_writable(stderr_fd_, deadline)) return;
  }
}

void HeldOutput::write_stdout(std::string_view bytes) {
  if (!held_ && kept_.empty()) {
    inner_.write_stdout(bytes);
    return;
  }
  kept_.append(bytes);
  if (!held_ || kept_.size() >= kMaxKept) send_kept();
}

void HeldOutput::send_kept() {
  if (kept_.empty()) return;
  inner_.write_stdout(kept_);
  kept_.clear();
}

std::string_view ColourlessOutput::strip(std::string_view bytes) {
  stripped_.clear();
  std::size_t copied = 0;
  for (std::size_t at = bytes.find("\x1b["); at != std::string_view::npos; at = bytes.find("\x1b[", at + 1)) {
    const std::size_t end = bytes.find_first_not_of("0123456789;", at + 2);
    if (end == std::string_view::npos || bytes[end] != 'm') continue;
    stripped_.append(bytes.substr(copied, at - copied));
    copied = end + 1;
  }
  if (copied == 0) return bytes;
  stripped_.append(bytes.substr(copied));
  return stripped_;
}

}  // namespace orlenta::display
