#pragma once

// Opening the files a user names (the configuration, the log, a recording, a replay). Such a path
// may be a FIFO nobody writes to, a device that never ends or someone else's planted link: each is
// opened without blocking and then checked to be what it must be before anything is read or written.

#include <string>
#include <string_view>
#include <utility>

#include "vembrolix/common/error.hpp"

namespace vembrolix::common::files {

// A descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  // Gives the descriptor up to a caller that closes it itself.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// What a path read by the program may be.
enum class ReadKind {
  regular,          // a file: the configuration
  regular_or_pipe,  // a file, a pipe or a FIFO: a replay, which may come from another program
};

// Opens for reading, without blocking (also later reads of a pipe do not block), and accepts only
// `kind`. Links are followed: a recording may well be a link to one. A failure of the system's has
// its error number as a system error code (see os_error); a path of a kind refused says which kind
// it is, with Errc::failed.
Result<UniqueFd> open_for_reading(const std::string& path, ReadKind kind);

// Opens for appending, as the log and a recording are: no link followed, created 0600, without
// blocking (a FIFO without a reader is refused at once instead of holding the start), and accepted
// only when it is a regular file of ours with no second name (a hard link is a planted link that
// O_NOFOLLOW cannot see). A file of ours that others could read is made private again.
Result<UniqueFd> open_private_append(const std::string& path);

// Opens /dev/null on each of the descriptors 0 to 2 that the process was started without (as by
// `orlenta >&-`): otherwise the first file the program opens (the log) would take the free number
// and receive the frames or the banner. Call first, before anything is opened.
void hold_standard_descriptors();

// What a file of mode `mode` is, in words ("a FIFO", "a character device").
std::string_view kind_of(unsigned mode);

}  // namespace vembrolix::common::files
