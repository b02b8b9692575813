#include "orlenta/app/recorder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "orlenta/model/recording.hpp"
#include "vembrolix/common/files.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::app {

namespace log = vembrolix::common::log;
using namespace std::chrono_literals;

bool RecordingQueue::add(std::int64_t received_unix_nanos, const runtime::TappedMessage& message) {
  if (messages_.size() >= kMaxMessages || charged() + message.text.size() + sizeof(Queued) > kMaxBytes) {
    return false;
  }
  bytes_.append(message.text);
  messages_.push_back(Queued{received_unix_nanos, message.text.size(), message.refused_size});
  return true;
}

void RecordingQueue::clear() {
  // What a normal stream of alerts needs stays allocated; a burst's room is given back.
  constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
  if (bytes_.capacity() > kKeptBytes) {
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
  if (messages_.capacity() * sizeof(Queued) > kKeptBytes) {
    std::vector<Queued>().swap(messages_);
  } else {
    messages_.clear();
  }
}

vembrolix::common::Result<std::unique_ptr<Recorder>> Recorder::open(const std::string& path,
                                                                    std::string transport) {
  auto opened = vembrolix::common::files::open_private_append(path);
  if (auto* error = std::get_if<vembrolix::common::Error>(&opened)) return std::move(*error);
  return std::unique_ptr<Recorder>(new Recorder(
      std::get<vembrolix::common::files::UniqueFd>(opened).release(), path, std::move(transport)));
}

Recorder::Recorder(int fd, std::string path, std::string transport)
    : fd_(fd), path_(std::move(path)), transport_(std::move(transport)), writer_([this] { write_loop(); }) {}

Recorder::~Recorder() {
  ending_ = true;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  ::close(fd_);
}

void Recorder::record(const runtime::TappedMessage& message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    const std::size_t before = queue_.charged();
    if (!queue_.add(static_cast<std::int64_t>(nanos), message)) {
      ++refused_;
      return;
    }
    wake = queue_.charged() >= kWakeBytes && before < kWakeBytes;
  }
  if (wake) wake_.notify_one();
}

void Recorder::write_loop() {
  RecordingQueue batch;
  std::uint64_t refused_logged = 0;
  auto refused_said = std::chrono::steady_clock::time_point();
  for (;;) {
    bool stopping = false;
    std::uint64_t refused = 0;
    {
      std::unique_lock lock(mutex_);
      // Every 100 ms (well within the promised second), sooner when much waits or at the end.
      wake_.wait_for(lock, 100ms, [this] { return stopping_ || queue_.charged() >= kWakeBytes; });
      std::swap(batch, queue_);
      stopping = stopping_;
      refused = refused_;
    }
    write_batch(batch);
    batch.clear();
    // At most once a second, and at the end.
    const auto now = std::chrono::steady_clock::now();
    if (refused != refused_logged && (stopping || now - refused_said >= std::chrono::seconds(1))) {
      log::warn("Recording: {} messages dropped so far (the file {} does not keep up)", refused, path_);
      refused_logged = refused;
      refused_said = now;
    }
    if (stopping) return;
  }
}

void Recorder::write_batch(const RecordingQueue& batch) {
  if (batch.empty()) return;
  lines_.clear();
  // Escaped in pieces: a batch of 64 MiB of control characters would be six times that as one text.
  std::uint64_t too_late = 0;
  batch.for_each([&](std::int64_t received, std::string_view message, std::uint64_t refused_size) {
    // At the end the file has half a second for what waits: a quit does not wait longer for a slow disk.
    if (!last_call_ && ending_.load(std::memory_order_relaxed)) {
      last_call_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    }
    if (last_call_ && std::chrono::steady_clock::now() > *last_call_) {
      ++too_late;
      return;
    }
    model::append_recording_line(lines_, received, transport_, message, refused_size);
    if (lines_.size() >= kWakeBytes) {
      write_lines(lines_);
      lines_.clear();
    }
  });
  write_lines(lines_);
  lines_.clear();
  if (too_late != 0) {
    log::warn("Recording: {} messages not written at the end (the file {} does not keep up)", too_late,
              path_);
  }
  if (lines_.capacity() > 2 * model::kMaxRecordingLine) std::string().swap(lines_);
}

bool Recorder::write_lines(std::string_view lines) {
  if (lines.empty()) return true;
  // A line cut short by an earlier failure ends here, so that it does not swallow the next record.
  std::string_view resync = within_line_ ? "\n" : "";
  while (!resync.empty() || !lines.empty()) {
    std::string_view& part = resync.empty() ? lines : resync;
    const ssize_t written = ::write(fd_, part.data(), part.size());
    if (written > 0) {
      if (&part == &lines) {
        within_line_ = part[static_cast<std::size_t>(written) - 1] != '\n';
      } else {
        within_line_ = false;
      }
      part.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    const auto lost = static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
    lost_ += lost;
    if (!failing_) {
      log::warn("Recording: failed to write {}: {}; messages are lost until it works again", path_,
                written < 0 ? std::strerror(errno) : "nothing written");
      failing_ = true;
    }
    return false;
  }
  if (failing_) {
    log::warn("Recording: writing {} works again; {} messages were lost", path_, lost_);
    failing_ = false;
    lost_ = 0;
  }
  return true;
}

}  // namespace orlenta::app
