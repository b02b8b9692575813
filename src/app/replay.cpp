#include "orlenta/app/replay.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>

#include "orlenta/model/decode.hpp"
#include "orlenta/model/recording.hpp"
#include "orlenta/runtime/log_line.hpp"
#include "orlenta/runtime/server_message_reaction.hpp"
#include "vembrolix/common/log.hpp"

namespace orlenta::app {

namespace asio = boost::asio;
namespace log = vembrolix::common::log;

namespace {

// How often a wait for the next message looks at the pause (and the quit).
constexpr std::chrono::milliseconds kWaitStep{100};
// How often the end of a replay looks whether the screen has taken the last alerts.
constexpr std::chrono::milliseconds kDrainStep{5};

constexpr runtime::ServerMessageTexts kReplayTexts{
    .news_received = "Replay: news for ",
    .status_received = "Replay: status, connected ",
    .ping_received = "",
    .parse_failed = "Replay: failed to parse message: ",
    .pong = "",
};

// The event a recorded message gives, as its transport would give it; log lines written.
std::optional<runtime::ConsumerEvent> event_of(const model::RecordedMessage& recorded) {
  if (recorded.transport == "amqp") {
    auto decoded = model::decode_evaluated_alert(recorded.message);
    if (auto* alert = std::get_if<model::EvaluatedAlert>(&decoded)) {
      return runtime::event::Evaluated{std::make_unique<model::EvaluatedAlert>(std::move(*alert))};
    }
    log::error("Replay: failed to parse evaluated alert: {}", std::get<model::DecodeError>(decoded).message);
    return std::nullopt;
  }
  runtime::ServerMessageReaction reaction = runtime::react_to_server_message(recorded.message, kReplayTexts);
  if (reaction.log) runtime::write_log(*reaction.log);
  return std::move(reaction.event);
}

}  // namespace

std::string ReplayState::status_note() const {
  if (ended.load()) return " - REPLAY ENDED";
  if (paused.load()) return " - REPLAY PAUSED";
  if (speed.max) return " - REPLAY max";
  return fmt::format(" - REPLAY x{:g}", speed.factor);
}

RecordingLines::RecordingLines(const std::string& path, std::size_t limit)
    : file_(path, std::ios::binary),
      opened_(static_cast<bool>(file_)),
      limit_(limit),
      block_(std::size_t{64} * 1024) {}

bool RecordingLines::next(std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  bool found = false;
  for (;;) {
    if (position_ == filled_) {
      if (at_end_ || !opened_) return found;
      file_.read(block_.data(), static_cast<std::streamsize>(block_.size()));
      filled_ = static_cast<std::size_t>(file_.gcount());
      position_ = 0;
      if (!file_) at_end_ = true;  // this block is the last
      if (filled_ == 0) return found;
    }
    found = true;
    const char* start = block_.data() + position_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', filled_ - position_));
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(feed - start) : filled_ - position_;
    if (!too_long && line.size() + take > limit_) {
      too_long = true;
      line.clear();
      line.shrink_to_fit();
    }
    if (!too_long) line.append(start, take);
    position_ += take;
    if (feed != nullptr) {
      ++position_;
      return true;
    }
  }
}

asio::awaitable<void> replay_recording(std::string path, std::shared_ptr<ReplayState> state,
                                       runtime::EventSender events, runtime::ShutdownReceiver shutdown) {
  RecordingLines lines(path);
  if (!lines.opened()) log::error("Replay: cannot read {}", path);
  log::info("Replaying {}", path);
  std::optional<std::int64_t> first_recorded;
  auto started = std::chrono::steady_clock::now();
  std::uint64_t line_number = 0;
  std::uint64_t shown = 0;
  std::string line;
  bool too_long = false;
  while (!shutdown.is_set() && lines.next(line, too_long)) {
    ++line_number;
    if (too_long) {
      log::warn("Replay: line {} skipped: longer than {} bytes", line_number, RecordingLines::kDefaultLimit);
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = model::parse_recording_line(line);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      log::warn("Replay: line {} skipped: {}", line_number, *error);
      continue;
    }
    const auto& recorded = std::get<model::RecordedMessage>(parsed);
    if (!first_recorded) first_recorded = recorded.received_unix_nanos;
    if (!state->speed.max) {
      // The recorded spacing, scaled; time spent paused moves the start.
      const auto offset = std::chrono::nanoseconds(static_cast<std::int64_t>(
          static_cast<double>(recorded.received_unix_nanos - *first_recorded) / state->speed.factor));
      for (;;) {
        if (state->paused.load()) {
          const auto pause_began = std::chrono::steady_clock::now();
          const bool quit = co_await shutdown.wait_for(kWaitStep);
          if (quit) break;
          started += std::chrono::steady_clock::now() - pause_began;
          continue;
        }
        const auto due = started + offset;
        const auto now = std::chrono::steady_clock::now();
        if (now >= due) break;
        // In steps, so that a pause pressed during a long gap is seen soon.
        const bool quit =
            co_await shutdown.wait_for(std::min<std::chrono::steady_clock::duration>(due - now, kWaitStep));
        if (quit) break;
      }
      if (shutdown.is_set()) break;
    }
    state->recorded_now = recorded.received_unix_nanos;
    if (auto event = event_of(recorded)) {
      const bool sent = co_await events.send(std::move(*event));
      if (!sent) break;
      ++shown;
    }
  }
  // The end is marked once the screen has taken the last alerts: marked earlier, a redraw could show
  // "ENDED" above a table still short of them.
  while (!shutdown.is_set() && !events.drained()) {
    const bool quit = co_await shutdown.wait_for(kDrainStep);
    if (quit) break;
  }
  if (!shutdown.is_set()) {
    log::info("Replay ended: {} lines, {} events", line_number, shown);
    state->ended = true;  // the next redraw tick shows it
    co_await shutdown.wait();
  }
  co_return;
}

}  // namespace orlenta::app
