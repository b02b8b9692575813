#include "orlenta/app/replay.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>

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

// A line longer than this is no recorded message (the transports take at most 16 MiB).
constexpr std::size_t kMaxLineBytes = std::size_t{32} << 20;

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

asio::awaitable<void> replay_recording(std::string path, std::shared_ptr<ReplayState> state,
                                       runtime::EventSender events, runtime::ShutdownReceiver shutdown) {
  std::ifstream file(path, std::ios::binary);
  if (!file) log::error("Replay: cannot read {}", path);
  log::info("Replaying {}", path);
  std::optional<std::int64_t> first_recorded;
  auto started = std::chrono::steady_clock::now();
  std::uint64_t line_number = 0;
  std::uint64_t shown = 0;
  std::string line;
  while (file && !shutdown.is_set() && std::getline(file, line)) {
    ++line_number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (line.size() > kMaxLineBytes) {
      log::warn("Replay: line {} skipped: longer than {} bytes", line_number, kMaxLineBytes);
      continue;
    }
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
  if (!shutdown.is_set()) {
    log::info("Replay ended: {} lines, {} events", line_number, shown);
    state->ended = true;  // the next redraw tick shows it
    co_await shutdown.wait();
  }
  co_return;
}

}  // namespace orlenta::app
