#include "orlenta/app/replay.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "orlenta/model/decode.hpp"
#include "orlenta/runtime/interruptible.hpp"
#include "orlenta/runtime/log_line.hpp"
#include "orlenta/runtime/server_message_reaction.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::app {

namespace asio = boost::asio;
namespace files = vembrolix::common::files;
namespace log = vembrolix::common::log;

namespace {

constexpr runtime::ServerMessageTexts kReplayTexts{
    .news_received = "Replay: news for ",
    .status_received = "Replay: status, connected ",
    .ping_received = "",
    .parse_failed = "Replay: failed to parse message: ",
    .pong = "",
};

// Between two yields to the main loop at most this many messages are handed on: at "max" speed with
// no alert among them (a recording of pings), nothing else would make the replay wait.
constexpr int kMessagesPerTurn = 256;
// The reader thread tells the replay of new messages at least this often.
constexpr int kMessagesPerNotice = 64;

// The event a recorded message gives, as its transport would give it; log lines written.
std::optional<runtime::ConsumerEvent> event_of(const model::RecordedMessage& recorded) {
  if (recorded.transport == "amqp") {
    auto decoded = model::decode_evaluated_alert(recorded.message);
    if (auto* alert = std::get_if<model::EvaluatedAlert>(&decoded)) {
      return runtime::event::Evaluated{std::make_unique<model::EvaluatedAlert>(std::move(*alert))};
    }
    log::error("Replay: failed to parse evaluated alert: {}", std::get<model::DecodeError>(decoded).text);
    return std::nullopt;
  }
  runtime::ServerMessageReaction reaction = runtime::react_to_server_message(recorded.message, kReplayTexts);
  if (reaction.log) runtime::write_log(*reaction.log);
  return std::move(reaction.event);
}

// The time points of a replay's schedule, which recorded gaps move by up to ten years each.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point at,
                                                     std::chrono::steady_clock::duration by) {
  const auto room = std::chrono::steady_clock::time_point::max() - at;
  return by < room ? at + by : std::chrono::steady_clock::time_point::max();
}

asio::awaitable<bool> next_change(ReplayState& state) {
  co_await state.changed.wait();
  co_return true;
}

// Waits until `due` (moved on by the time spent paused); true when the quit came first.
asio::awaitable<bool> wait_until_due(std::chrono::steady_clock::time_point& due, ReplayState& state,
                                     const runtime::ShutdownReceiver& shutdown) {
  for (;;) {
    if (state.paused.load()) {
      const auto pause_began = std::chrono::steady_clock::now();
      const auto resumed = co_await runtime::unless_shutdown(next_change(state), shutdown);
      if (!resumed) co_return true;
      due = saturating_add(due, std::chrono::steady_clock::now() - pause_began);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) co_return false;
    // The time, a pause pressed meanwhile, or the quit.
    const auto woken =
        co_await runtime::unless_shutdown(runtime::within(due - now, next_change(state)), shutdown);
    if (!woken) co_return true;
  }
}

}  // namespace

vembrolix::common::Result<ReplayFile> open_replay(const std::string& path) {
  auto opened = files::open_for_reading(path, files::ReadKind::regular_or_pipe);
  if (auto* error = std::get_if<vembrolix::common::Error>(&opened)) return std::move(*error);
  return ReplayFile{std::get<files::UniqueFd>(std::move(opened)), path};
}

std::string ReplayState::status_note() const {
  if (ended.load()) return " - REPLAY ENDED";
  if (paused.load()) return " - REPLAY PAUSED";
  if (speed.max) return " - REPLAY max";
  return fmt::format(" - REPLAY x{:g}", speed.factor);
}

void ReplayState::toggle_pause() {
  paused = !paused.load();
  changed.notify();
}

// ---- the lines ----

RecordingLines::RecordingLines(int fd, int wake_fd, std::size_t limit)
    : fd_(fd), wake_fd_(wake_fd), limit_(limit), block_(std::size_t{64} * 1024) {}

RecordingLines::Got RecordingLines::next(std::string& line) {
  line.clear();
  bool found = false;  // bytes of a last line without a line feed
  for (;;) {
    if (position_ == filled_) {
      if (at_end_) return found ? Got::line : Got::end;
      // The file's descriptor does not block: a pipe with nothing yet is waited for here, beside the
      // wake-up.
      pollfd ready[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                         {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return Got::failed;
      }
      if ((ready[1].revents & POLLIN) != 0) return Got::woken;
      const ssize_t got = ::read(fd_, block_.data(), block_.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        error_ = errno;
        return Got::failed;
      }
      position_ = 0;
      filled_ = static_cast<std::size_t>(got);
      if (got == 0) at_end_ = true;
      continue;
    }
    const char* start = block_.data() + position_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', filled_ - position_));
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(feed - start) : filled_ - position_;
    position_ += take + (feed != nullptr ? 1 : 0);
    if (skipping_) {
      // The rest of a line already said to be too long: read to its end, never held.
      if (feed != nullptr) skipping_ = false;
      continue;
    }
    if (line.size() + take > limit_) {
      // Said at once, not at the line's end, which may never come (/dev/zero behind a pipe).
      skipping_ = feed == nullptr;
      line.clear();
      line.shrink_to_fit();
      return Got::too_long;
    }
    found = true;
    line.append(start, take);
    if (feed != nullptr) return Got::line;
  }
}

// ---- the reader's thread ----

ReplayReader::ReplayReader(ReplayFile file)
    : file_(std::move(file)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wake_error_(wake_fd_.get() < 0 ? errno : 0),
      thread_([this] { read_all(); }) {}

ReplayReader::~ReplayReader() {
  stopping_ = true;
  wake_thread();
  thread_.join();
}

void ReplayReader::wake_thread() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
}

void ReplayReader::wait_for_room() {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (queued_bytes_ < kMaxQueuedBytes || stopping_) return;
    }
    pollfd woken{.fd = wake_fd_.get(), .events = POLLIN, .revents = 0};
    ::poll(&woken, 1, -1);
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_fd_.get(), &count, sizeof count);
  }
}

void ReplayReader::read_all() {
  RecordingLines lines(file_.fd.get(), wake_fd_.get());
  std::uint64_t line_number = 0;
  int untold = 0;  // messages queued since the last notice
  std::string line;
  const auto finish = [this, &line_number] {
    {
      const std::lock_guard lock(mutex_);
      end_ = End{line_number};
    }
    arrived_.notify();
  };
  if (wake_error_ != 0) {
    // Without its wake-up the thread could not be stopped while a pipe is silent: it does not start.
    log::error("Replay: cannot read {}: {}", file_.path, std::strerror(wake_error_));
    finish();
    return;
  }
  while (!stopping_) {
    wait_for_room();
    if (stopping_) break;
    const RecordingLines::Got got = lines.next(line);
    if (got == RecordingLines::Got::woken) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t read = ::read(wake_fd_.get(), &count, sizeof count);
      continue;
    }
    if (got == RecordingLines::Got::failed) {
      log::error("Replay: cannot read {}: {}", file_.path, std::strerror(lines.error()));
      break;
    }
    if (got == RecordingLines::Got::end) break;
    ++line_number;
    if (got == RecordingLines::Got::too_long) {
      log::warn("Replay: line {} skipped: longer than {} bytes", line_number, RecordingLines::kDefaultLimit);
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = model::parse_recording_line(line);
    if (auto* error = std::get_if<vembrolix::common::Error>(&parsed)) {
      log::warn("Replay: line {} skipped: {}", line_number, error->text);
      continue;
    }
    auto& recorded = std::get<model::RecordedMessage>(parsed);
    Message message{.received_unix_nanos = recorded.received_unix_nanos,
                    .recorded = std::nullopt,
                    .line_bytes = line.size()};
    if (recorded.refused_size != 0) {
      log::warn("Replay: line {}: the message of {} bytes was refused for its size when it was recorded",
                line_number, recorded.refused_size);
    } else {
      message.recorded = std::move(recorded);
    }
    {
      const std::lock_guard lock(mutex_);
      queued_bytes_ += message.line_bytes;
      queued_.push_back(std::move(message));
    }
    // Told once the lines read so far are queued (or a good many of them): the replay, faster than
    // the reading, would otherwise wait and be woken for every message. A pipe's line is told as soon
    // as it is queued.
    if (++untold == kMessagesPerNotice || !lines.buffered()) {
      untold = 0;
      arrived_.notify();
    }
  }
  finish();
}

std::optional<std::variant<ReplayReader::Message, ReplayReader::End>> ReplayReader::try_next() {
  if (taken_.empty()) {
    // All that waits, taken at once: a lock per message would cost more than the hand-over.
    bool was_full = false;
    std::optional<End> end;
    {
      const std::lock_guard lock(mutex_);
      was_full = queued_bytes_ >= kMaxQueuedBytes;
      std::swap(taken_, queued_);
      queued_bytes_ = 0;
      if (taken_.empty()) end = end_;
    }
    if (was_full) wake_thread();
    if (end) return *end;
    if (taken_.empty()) return std::nullopt;
  }
  std::variant<Message, End> message = std::move(taken_.front());
  taken_.pop_front();
  return message;
}

asio::awaitable<std::variant<ReplayReader::Message, ReplayReader::End>> ReplayReader::next() {
  for (;;) {
    auto ready = try_next();
    if (ready) co_return std::move(*ready);
    co_await arrived_.wait();
  }
}

// ---- the replay ----

asio::awaitable<void> replay_recording(std::shared_ptr<ReplayFile> file, std::shared_ptr<ReplayState> state,
                                       runtime::EventSender events, runtime::ShutdownReceiver shutdown) {
  const std::string path = file->path;
  log::info("Replaying {}", path);
  ReplayReader reader(std::move(*file));
  const auto executor = co_await asio::this_coro::executor;
  std::optional<std::int64_t> previous;
  auto due = std::chrono::steady_clock::now();
  std::uint64_t shown = 0;
  std::uint64_t lines = 0;
  int this_turn = 0;
  for (;;) {
    // Raced with the quit only when there is a wait: a race per message costs more than the message.
    auto next = reader.try_next();
    if (!next) {
      next = co_await runtime::unless_shutdown(reader.next(), shutdown);
      if (!next) co_return;
    }
    if (auto* end = std::get_if<ReplayReader::End>(&*next)) {
      lines = end->lines;
      break;
    }
    auto message = std::get<ReplayReader::Message>(std::move(*next));
    // Spaced as recorded from the message before: a time that goes backwards is shown at once.
    if (previous) {
      due = saturating_add(due, model::replay_gap(*previous, message.received_unix_nanos, state->speed));
    }
    previous = message.received_unix_nanos;
    if (!state->speed.max) {
      const bool quit = co_await wait_until_due(due, *state, shutdown);
      if (quit) co_return;
    }
    state->recorded_now = message.received_unix_nanos;
    std::optional<runtime::ConsumerEvent> event;
    if (message.recorded) event = event_of(*message.recorded);
    if (event) {
      const bool sent = co_await events.send(std::move(*event));
      if (!sent) co_return;
      ++shown;
    }
    if (++this_turn == kMessagesPerTurn) {
      this_turn = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
  // The end is marked once the screen has taken the last alerts: marked earlier, a redraw could show
  // "ENDED" above a table still short of them.
  const auto drained = co_await runtime::unless_shutdown(events.wait_drained(), shutdown);
  if (!drained) co_return;
  log::info("Replay ended: {} lines, {} events", lines, shown);
  state->ended = true;  // the next redraw tick shows it
  co_await shutdown.wait();
}

}  // namespace orlenta::app
