#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orlenta/model/recording.hpp"
#include "orlenta/runtime/events.hpp"

namespace orlenta::app {

// What the replay shares with the screen: the recording's clock, whether it has ended, and the pause.
struct ReplayState {
  std::atomic<std::int64_t> recorded_now{0};  // Unix nanoseconds of the last message shown
  std::atomic<bool> ended{false};
  std::atomic<bool> paused{false};
  model::ReplaySpeed speed;

  // " - REPLAY x2", " - REPLAY max", " - REPLAY PAUSED", " - REPLAY ENDED".
  std::string status_note() const;
};

// The consumer of a recording: each message decoded as its transport decodes it and handed on as
// the live consumer would, spaced as recorded (scaled by the speed). A bad line is logged and
// skipped. At the end of the file the state says so and the task waits for the quit, so that the
// last screen stays.
boost::asio::awaitable<void> replay_recording(std::string path, std::shared_ptr<ReplayState> state,
                                              runtime::EventSender events,
                                              runtime::ShutdownReceiver shutdown);

}  // namespace orlenta::app
