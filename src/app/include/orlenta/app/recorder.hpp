#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "orlenta/runtime/events.hpp"
#include "vembrolix/common/error.hpp"

namespace orlenta::app {

// The messages waiting to be written, back to back in one buffer: queueing one allocates nothing once
// the buffers have grown (measured: a string per message and a wake-up per message cost 5 us of CPU
// per alert in a flood; one buffer and a writer that looks every 100 ms cost a fraction of that).
// Bounded by bytes and by count: each message is charged its bookkeeping as well, so that a flood of
// empty messages is bounded too (it once grew the recorder from 30 to 413 MB).
class RecordingQueue {
 public:
  // Beyond this many bytes or messages waiting, messages are refused (and counted) rather than queued.
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  static constexpr std::size_t kMaxMessages = std::size_t{1} << 20;

  struct Queued {
    std::int64_t received_unix_nanos;
    std::size_t size;
    std::uint64_t refused_size;
  };

  // False when the queue is full.
  bool add(std::int64_t received_unix_nanos, const runtime::TappedMessage& message);
  // The bytes charged for what waits: the messages and their bookkeeping.
  std::size_t charged() const noexcept { return bytes_.size() + messages_.size() * sizeof(Queued); }
  bool empty() const noexcept { return messages_.empty(); }
  // Calls `each(received_unix_nanos, message, refused_size)` in order.
  template <typename Each>
  void for_each(Each each) const {
    std::size_t offset = 0;
    for (const Queued& queued : messages_) {
      each(queued.received_unix_nanos, std::string_view(bytes_).substr(offset, queued.size),
           queued.refused_size);
      offset += queued.size;
    }
  }
  std::size_t size() const noexcept { return messages_.size(); }
  // Empties the queue; the room a burst made goes back to the system.
  void clear();

 private:
  std::string bytes_;
  std::vector<Queued> messages_;
};

// Appends every message the consumer receives to a recording file, one JSON line each, off the
// screen's path: the consumer only queues a copy; a thread of its own formats and writes, at least
// once a second and at the end. A full disk or a slow file never holds the consumer up: what cannot
// be queued or written is counted and logged. Only whole lines follow one another in the file: after
// a failed write cut one short, the next write starts on a line of its own.
class Recorder {
 public:
  // The writer is woken early once this many bytes wait; otherwise it looks every 100 ms. Small
  // enough for a batch and its lines to stay in a core's cache: with 4 MiB batches in a flood the
  // writer read the messages and the kernel read the lines from memory, and the writer's thread cost
  // twice its share (a wake-up per 256 KiB is a few hundred a second). The lines are written in
  // pieces of about that size too.
  static constexpr std::size_t kWakeBytes = std::size_t{256} << 10;

  // Opens the file as the log is opened (no link followed, created 0600, only a regular file).
  // `transport` names the transport in every line ("ws", "quic", "amqp"). Why not, when it cannot.
  static vembrolix::common::Result<std::unique_ptr<Recorder>> open(const std::string& path,
                                                                   std::string transport);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Writes what is queued (for half a second at most: a slow disk does not hold the quit), then closes
  // the file.
  ~Recorder();

  // A copy of the message and the time it came go into the queue.
  void record(const runtime::TappedMessage& message);
  // record() as a consumer's tap; the recorder must outlive the consumer.
  runtime::MessageTap tap() {
    return [this](const runtime::TappedMessage& message) { record(message); };
  }

 private:
  Recorder(int fd, std::string path, std::string transport);
  void write_loop();
  void write_batch(const RecordingQueue& batch);
  // Writes the lines; false when the file took them only in part or not at all.
  bool write_lines(std::string_view lines);

  int fd_;
  std::string path_;
  std::string transport_;
  std::mutex mutex_;
  std::condition_variable wake_;
  RecordingQueue queue_;
  std::uint64_t refused_ = 0;  // not queued: the queue was full
  bool stopping_ = false;
  // The writer's own.
  std::string lines_;
  bool within_line_ = false;  // a failed write left the file's end inside a line
  bool failing_ = false;      // writes fail (a full disk): said once, and once more when they work
  std::uint64_t lost_ = 0;    // lines not written while failing
  std::optional<std::chrono::steady_clock::time_point> last_call_;  // at the end: what is written by then
  std::atomic<bool> ending_{false};  // told to the writer in the middle of a batch as well
  std::thread writer_;
};

}  // namespace orlenta::app
