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

}  // namespace orlenta::display
