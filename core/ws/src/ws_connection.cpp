#include "orlenta/ws/ws_connection.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orlenta::ws {

std::uint32_t MaskSource::next() {
  if (used_ == batch_.size()) {
    fill_random(reinterpret_cast<unsigned char*>(batch_.data()), batch_.size() * sizeof(std::uint32_t));
    used_ = 0;
  }
  return batch_[used_++];
}

Connection::Connection(std::size_t max_message) : reader_(max_message) {}

std::string Connection::upgrade_request(std::string_view host, std::string_view target) {
  key_ = make_handshake_key();
  return make_upgrade_request(host, target, key_);
}

std::span<char> Connection::read_space() {
  if (phase_ == Phase::upgrading) return {buffer_.data() + end_, kMaxResponseHead - end_};
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // A buffer grown for one large frame goes back to its usual size.
    if (buffer_.size() > kReadBufferBytes) {
      buffer_.resize(kReadBufferBytes);
      buffer_.shrink_to_fit();
    }
  } else if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // A frame that does not fit grows the buffer, up to the largest frame the reader accepts.
  if (end_ == buffer_.size()) buffer_.resize(std::max(buffer_.size() * 2, reader_.largest_frame()));
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void Connection::received(std::size_t bytes) {
  end_ += bytes;
}

Connection::Step Connection::next() {
  switch (phase_) {
    case Phase::upgrading:
      return next_upgrade_step();
    case Phase::over:
      return NeedBytes{};
    case Phase::open:
      break;
  }
  std::string_view pending(buffer_.data() + begin_, end_ - begin_);
  std::optional<Incoming> item = reader_.take(pending);
  // Whatever the reader took is gone from the buffer, also when it only took the fragments of a
  // message that is not complete yet.
  begin_ = end_ - pending.size();
  if (!item) return NeedBytes{};
  if (std::holds_alternative<frame::Close>(*item) || std::holds_alternative<frame::Violation>(*item)) {
    phase_ = Phase::over;
  }
  return std::visit([](auto&& thing) -> Step { return std::forward<decltype(thing)>(thing); },
                    std::move(*item));
}

Connection::Step Connection::next_upgrade_step() {
  const std::string_view received(buffer_.data(), end_);
  const auto head_end = received.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (end_ < kMaxResponseHead) return NeedBytes{};
    phase_ = Phase::over;
    return Refused{"HTTP error: upgrade response head larger than 16 KB"};
  }
  // Any bytes after the head are already frames.
  begin_ = head_end + 4;
  const auto checked = check_upgrade_response(received.substr(0, head_end), key_);
  if (const auto* refused = std::get_if<UpgradeRefused>(&checked)) {
    phase_ = Phase::over;
    return *refused;
  }
  phase_ = Phase::open;
  return Upgraded{};
}

std::string Connection::frame(Opcode opcode, std::string_view payload) {
  return encode_client_frame(opcode, payload, masks_.next());
}

}  // namespace orlenta::ws
