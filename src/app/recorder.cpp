#include "orlenta/app/recorder.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "orlenta/model/recording.hpp"
#include "vembrolix/common/files.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::app {

namespace log = vembrolix::common::log;
using namespace std::chrono_literals;

std::variant<std::unique_ptr<Recorder>, std::string> Recorder::open(const std::string& path,
                                                                    std::string transport) {
  auto opened = vembrolix::common::files::open_private_append(path);
  if (!opened) return std::move(opened.error);
  return std::unique_ptr<Recorder>(new Recorder(opened.fd, path, std::move(transport)));
}

Recorder::Recorder(int fd, std::string path, std::string transport)
    : fd_(fd), path_(std::move(path)), transport_(std::move(transport)), writer_([this] { write_loop(); }) {}

Recorder::~Recorder() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  ::close(fd_);
}

void Recorder::record(std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    if (queue_.bytes.size() + message.size() > kMaxQueuedBytes) {
      ++dropped_;
      return;
    }
    queue_.bytes.append(message);
    queue_.messages.push_back(Queued{static_cast<std::int64_t>(nanos), message.size()});
    wake = queue_.bytes.size() >= kWakeBytes && queue_.bytes.size() - message.size() < kWakeBytes;
  }
  if (wake) wake_.notify_one();
}

void Recorder::write_loop() {
  Batch batch;
  std::string lines;
  std::uint64_t dropped_logged = 0;
  for (;;) {
    bool stopping = false;
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(mutex_);
      // Every 100 ms (well within the promised second), sooner when much waits or at the end.
      wake_.wait_for(lock, 100ms, [this] { return stopping_ || queue_.bytes.size() >= kWakeBytes; });
      std::swap(batch, queue_);
      stopping = stopping_;
      dropped = dropped_;
    }
    write_batch(batch, lines);
    batch.bytes.clear();
    batch.messages.clear();
    if (dropped != dropped_logged) {
      log::warn("Recording: {} messages dropped so far (the file {} does not keep up)", dropped, path_);
      dropped_logged = dropped;
    }
    if (stopping) return;
  }
}

void Recorder::write_batch(const Batch& batch, std::string& lines) {
  if (batch.messages.empty()) return;
  lines.clear();
  std::size_t offset = 0;
  for (const Queued& queued : batch.messages) {
    model::append_recording_line(lines, queued.received_unix_nanos, transport_,
                                 std::string_view(batch.bytes).substr(offset, queued.size));
    offset += queued.size;
  }
  std::string_view left = lines;
  while (!left.empty()) {
    const ssize_t written = ::write(fd_, left.data(), left.size());
    if (written > 0) {
      left.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      log::warn("Recording: failed to write {}: {}; up to {} messages lost", path_,
                written < 0 ? std::strerror(errno) : "nothing written", batch.messages.size());
      return;
    }
  }
}

}  // namespace orlenta::app
