#pragma once

// The client side of one WebSocket connection without I/O: the upgrade, the read buffer and the
// frames in it, and the masked frames the client writes. The driver (ws_consumer.cpp) only moves
// bytes: it writes what the connection gives, reads into the room it offers, and acts on each step.
// Bytes may arrive split at any point; every frame is taken from the buffer exactly once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orlenta/ws/ws_protocol.hpp"

namespace orlenta::ws {

// Frame masks from OpenSSL's random generator (RFC 6455 asks for a strong source), drawn a batch at a
// time so that a frame does not cost a call into the generator.
class MaskSource {
 public:
  std::uint32_t next();

 private:
  std::array<std::uint32_t, 256> batch_{};
  std::size_t used_ = batch_.size();
};

class Connection {
 public:
  // The read buffer's usual size: room for many alerts per read.
  static constexpr std::size_t kReadBufferBytes = std::size_t{256} * 1024;
  // The most an upgrade response's status line and headers may take.
  static constexpr std::size_t kMaxResponseHead = std::size_t{16} * 1024;

  // Messages longer than `max_message` bytes end the connection.
  explicit Connection(std::size_t max_message);

  // The upgrade request for `target` (path and query) on `host` (host and port as written), with a
  // fresh key that the response is then checked against.
  std::string upgrade_request(std::string_view host, std::string_view target);

  // Where the next read puts its bytes, and how many it put there. The room is never empty while the
  // connection goes on; asking for it invalidates the views of the last step.
  std::span<char> read_space();
  void received(std::size_t bytes);

  // What the bytes read so far amount to, one step at a time.
  struct NeedBytes {};             // read more, then ask again
  struct Upgraded {};              // the server accepted the upgrade: frames follow
  using Refused = UpgradeRefused;  // it did not; the connection is over
  using Step = std::variant<NeedBytes, Upgraded, Refused, frame::Text, frame::Binary, frame::Ping,
                            frame::Pong, frame::Close, frame::Violation>;
  // The next step. Payload views stay valid until the next call to next() or read_space(). After a
  // Refused, a Close or a Violation the connection is over and only says NeedBytes.
  Step next();

  // A client frame carrying `payload`, masked with a fresh mask.
  std::string frame(Opcode opcode, std::string_view payload);

 private:
  enum class Phase { upgrading, open, over };

  Step next_upgrade_step();

  Phase phase_ = Phase::upgrading;
  std::string key_;
  FrameReader reader_;
  MaskSource masks_;
  std::vector<char> buffer_ = std::vector<char>(kReadBufferBytes);
  std::size_t begin_ = 0;  // the bytes [begin_, end_) are read and not yet taken
  std::size_t end_ = 0;
};

}  // namespace orlenta::ws
