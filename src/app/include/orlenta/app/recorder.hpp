#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "orlenta/runtime/events.hpp"

namespace orlenta::app {

// Appends every message the consumer receives to a recording file, one JSON line each, off the
// screen's path: the consumer only queues a copy; a thread of its own formats and writes, at least
// once a second and at the end. A full disk or a slow file never holds the consumer up: what cannot
// be queued or written is counted and logged.
class Recorder {
 public:
  // Beyond this many bytes waiting, messages are dropped (and counted) rather than queued.
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;
  // The writer is woken early once this many bytes wait; otherwise it looks every 100 ms. Small
  // enough for a batch and its lines to stay in a core's cache: with 4 MiB batches in a flood the
  // writer read the messages and the kernel read the lines from memory, and the writer's thread cost
  // twice its share (a wake-up per 256 KiB is a few hundred a second).
  static constexpr std::size_t kWakeBytes = std::size_t{256} << 10;

  // Opens the file as the log is opened (no link followed, created 0600). `transport` names the
  // transport in every line ("ws", "quic", "amqp"). The system's error text when it cannot.
  static std::variant<std::unique_ptr<Recorder>, std::string> open(const std::string& path,
                                                                   std::string transport);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Writes what is queued, then closes the file.
  ~Recorder();

  // A copy of the message and the time it came go into the queue.
  void record(std::string_view message);
  // record() as a consumer's tap; the recorder must outlive the consumer.
  runtime::MessageTap tap() {
    return [this](std::string_view message) { record(message); };
  }

 private:
  // The messages waiting, back to back in one buffer: queueing one allocates nothing once the
  // buffers have grown (measured: a string per message and a wake-up per message cost 5 us of CPU
  // per alert in a flood; one buffer and a writer that looks every 100 ms cost a fraction of that).
  struct Queued {
    std::int64_t received_unix_nanos;
    std::size_t size;
  };
  struct Batch {
    std::string bytes;
    std::vector<Queued> messages;
  };
  Recorder(int fd, std::string path, std::string transport);
  void write_loop();
  void write_batch(const Batch& batch, std::string& lines);

  int fd_;
  std::string path_;
  std::string transport_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Batch queue_;
  std::uint64_t dropped_ = 0;  // not queued: the queue was full
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace orlenta::app
