#include "vembrolix/common/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vembrolix::common::files {

namespace {

Error refused(std::string why) {
  return Error{std::move(why), Errc::failed};
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string_view kind_of(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "not a file";
  }
}

void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: those below it are open by now.
    const int null_fd = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

Result<UniqueFd> open_for_reading(const std::string& path, ReadKind kind) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return os_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
  const bool pipe_taken = kind == ReadKind::regular_or_pipe && S_ISFIFO(info.st_mode);
  if (!S_ISREG(info.st_mode) && !pipe_taken) {
    return refused(fmt::format("{}, not a regular file{}", kind_of(info.st_mode),
                               kind == ReadKind::regular_or_pipe ? " or a pipe" : ""));
  }
  return fd;
}

Result<UniqueFd> open_private_append(const std::string& path) {
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (fd.get() < 0) {
    const int error_number = errno;
    // A FIFO without a reader: say what the path is rather than "No such device or address".
    struct stat info {};
    if (error_number == ENXIO && ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return refused(fmt::format("{}, not a regular file", kind_of(info.st_mode)));
    }
    return os_error(error_number);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return refused(fmt::format("{}, not a regular file", kind_of(info.st_mode)));
  if (info.st_uid != ::geteuid()) return refused("a file of another user");
  if (info.st_nlink != 1) return refused("a file with a second name (a hard link)");
  if ((info.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return os_error(errno);
  return fd;
}

}  // namespace vembrolix::common::files
