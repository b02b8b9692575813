#include "orlenta/display/terminal_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orlenta::display {

namespace {

// 0 when every byte went out, otherwise the error number of the write that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
    } else {
      return written < 0 ? errno : EIO;
    }
  }
  return 0;
}

}  // namespace

void TerminalOutput::write_stdout(std::string_view bytes) {
  if (stdout_error_ == 0) stdout_error_ = write_all(stdout_fd_, bytes);
}
void TerminalOutput::write_stderr(std::string_view bytes) {
  (void)write_all(stderr_fd_, bytes);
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
