#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlenta/model/recording.hpp"
#include "orlenta/runtime/events.hpp"

namespace orlenta::app {

// The lines of a recording, read in blocks: a line longer than the limit is skipped without ever being
// held whole, so a file from elsewhere cannot make the program take more memory than that.
class RecordingLines {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{32} << 20;  // the transports take 16 MiB

  explicit RecordingLines(const std::string& path, std::size_t limit = kDefaultLimit);
  // False when the file cannot be read.
  bool opened() const { return opened_; }
  // The next line without its line feed (the last one may lack it); false at the end. `too_long`
  // says the line was longer than the limit (`line` is then empty).
  bool next(std::string& line, bool& too_long);

 private:
  std::ifstream file_;
  bool opened_;
  std::size_t limit_;
  std::vector<char> block_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool at_end_ = false;
};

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
