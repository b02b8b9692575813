#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "orlenta/model/recording.hpp"
#include "orlenta/runtime/events.hpp"
#include "vembrolix/common/files.hpp"

namespace orlenta::app {

// A recording to replay, opened at start: a regular file, or a pipe or FIFO (another program's
// output, as `--replay <(zcat day.jsonl.gz)`).
struct ReplayFile {
  vembrolix::common::files::UniqueFd fd;
  std::string path;
};

// Opens `path` for a replay without blocking; why not when it cannot (it is missing, a directory, a
// device that never ends a line).
vembrolix::common::Result<ReplayFile> open_replay(const std::string& path);

// The lines of a recording, read from a regular file, a pipe or a FIFO whatever its pace: a line
// longer than the limit is skipped without ever being held whole, so that a file from elsewhere (or
// /dev/zero behind a pipe) cannot make the program take more memory than that.
class RecordingLines {
 public:
  static constexpr std::size_t kDefaultLimit = model::kMaxRecordingLine;

  // A wait for more input ends early when `wake_fd` becomes readable (-1: none).
  RecordingLines(int fd, int wake_fd, std::size_t limit = kDefaultLimit);

  enum class Got {
    line,      // the next line, without its line feed (the last one may lack it)
    too_long,  // a line longer than the limit, said once its limit is passed and left out (`line` is empty)
    end,       // the end of the file, or of the pipe once its writer has gone
    woken,     // `wake_fd` is readable
    failed,    // a read failed: error() says why
  };
  Got next(std::string& line);
  // True when the next line may be had without reading (the block read last holds more).
  bool buffered() const noexcept { return position_ < filled_; }
  int error() const noexcept { return error_; }

 private:
  int fd_;
  int wake_fd_;
  std::size_t limit_;
  std::vector<char> block_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool at_end_ = false;
  bool skipping_ = false;  // inside a line already said to be too long
  int error_ = 0;
};

// What the replay shares with the screen: the recording's clock, whether it has ended, and the pause.
struct ReplayState {
  std::atomic<std::int64_t> recorded_now{0};  // Unix nanoseconds of the last message shown
  std::atomic<bool> ended{false};
  std::atomic<bool> paused{false};
  model::ReplaySpeed speed;
  runtime::Notifier changed;  // told of each pause and resume

  // " - REPLAY x2", " - REPLAY max", " - REPLAY PAUSED", " - REPLAY ENDED".
  std::string status_note() const;
  // Space or p in the interactive mode.
  void toggle_pause();
};

// The lines of a recording read and parsed on a thread of its own, whatever the file is, so that
// nothing of it can hold the main loop: a FIFO whose writer says nothing, a pipe of endless bytes,
// millions of bad lines. The messages are decoded by the replay as it shows them: decoded on the
// thread, a replay at "max" took a fifth more CPU (its allocations freed on another thread) for a tenth
// less time. At most twice a few MiB of lines wait for the replay: those the thread has queued, and
// those the replay has taken and not yet shown.
class ReplayReader {
 public:
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;

  // A recorded message: its time and, unless it was refused for its size when recorded, the message.
  struct Message {
    std::int64_t received_unix_nanos = 0;
    std::optional<model::RecordedMessage> recorded;
    std::size_t line_bytes = 0;
  };
  struct End {
    std::uint64_t lines = 0;
  };

  explicit ReplayReader(ReplayFile file);
  ReplayReader(const ReplayReader&) = delete;
  ReplayReader& operator=(const ReplayReader&) = delete;
  // Wakes the thread and waits for it: it ends within a read of 64 KiB.
  ~ReplayReader();

  // The next message, or the end, when the thread has one ready.
  std::optional<std::variant<Message, End>> try_next();
  // The next message, or the end; waits (cancellably) while the thread has none ready.
  boost::asio::awaitable<std::variant<Message, End>> next();

 private:
  void read_all();
  void wake_thread() const;
  void wait_for_room();

  ReplayFile file_;
  vembrolix::common::files::UniqueFd wake_fd_;  // an eventfd: the thread's one way to be woken
  int wake_error_;
  std::mutex mutex_;
  std::deque<Message> queued_;
  std::deque<Message> taken_;  // the replay's own: taken from queued_ all at once
  std::size_t queued_bytes_ = 0;
  std::optional<End> end_;
  std::atomic<bool> stopping_{false};
  runtime::Notifier arrived_;
  std::thread thread_;
};

// The consumer of a recording: each message decoded as its transport decodes it and handed on as
// the live consumer would, spaced as recorded (scaled by the speed). A bad line is logged and
// skipped. At the end of the file the state says so and the task waits for the quit, so that the
// last screen stays.
boost::asio::awaitable<void> replay_recording(std::shared_ptr<ReplayFile> file,
                                              std::shared_ptr<ReplayState> state, runtime::EventSender events,
                                              runtime::ShutdownReceiver shutdown);

}  // namespace orlenta::app
