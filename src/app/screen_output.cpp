#include "orlenta/app/screen_output.hpp"

#include <unistd.h>

#include <utility>

namespace orlenta::app {

namespace asio = boost::asio;

ScreenOutput::ScreenOutput(asio::any_io_executor executor, bool no_color, std::optional<unsigned> max_fps,
                           int stdout_fd, int stderr_fd)
    : executor_(std::move(executor)),
      stdout_fd_(stdout_fd),
      terminal_(stdout_fd, stderr_fd),
      colourless_(no_color ? std::optional<display::ColourlessOutput>(std::in_place, terminal_)
                           : std::nullopt),
      held_(colourless_ ? static_cast<display::DisplayOutput&>(*colourless_) : terminal_),
      turn_(executor_) {
  if (max_fps) paced_.emplace(held_, *max_fps);
  terminal_.on_blocked([this] { wait_for_room(); });
}

ScreenOutput::~ScreenOutput() {
  if (room_) ::close(room_->release());  // closed by hand: asio would touch the shared flags
}

display::DisplayOutput& ScreenOutput::display_output() noexcept {
  if (paced_) return *paced_;
  return held_;
}

void ScreenOutput::wait_for_room() {
  if (waiting_for_room_) return;
  if (!room_) {
    const int fd = ::dup(stdout_fd_);
    if (fd < 0) return;
    boost::system::error_code error;
    room_.emplace(executor_);
    room_->assign(fd, error);
    if (error) {
      ::close(fd);
      room_.reset();
      return;
    }
  }
  waiting_for_room_ = true;
  // A cancelled wait (the end, or this output going away) touches nothing of it.
  room_->async_wait(asio::posix::descriptor_base::wait_write, [this](const boost::system::error_code& error) {
    if (error) return;
    waiting_for_room_ = false;
    if (!terminal_.write_more()) {
      wait_for_room();
      return;
    }
    tell_frames_go();
  });
}

void ScreenOutput::wake_when_frames_go() {
  if (terminal_.behind()) return;  // the wait for room tells
  if (!paced_ || waiting_for_turn_) return;
  waiting_for_turn_ = true;
  turn_.expires_at(paced_->next_frame());
  turn_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    waiting_for_turn_ = false;
    tell_frames_go();
  });
}

void ScreenOutput::tell_frames_go() {
  if (on_frames_go_) on_frames_go_();
}

void ScreenOutput::finish(std::chrono::milliseconds limit) {
  turn_.cancel();
  if (room_) room_->cancel();
  held_.release();
  terminal_.drain_for(limit);
}

}  // namespace orlenta::app
