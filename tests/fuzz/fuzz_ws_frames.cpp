// The server's side of a WebSocket connection after the upgrade: frames in pieces of any size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orlenta/model/utf8.hpp"
#include "orlenta/ws/ws_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlenta;
  if (size < 2) return 0;
  // The limit runs from 1 to 4081 bytes (1 + 255 * 16), small enough for short inputs to exceed
  // it.
  const std::size_t max_message = 1 + data[0] * 16U;
  const std::size_t piece = 1 + data[1];
  ws::FrameReader reader(max_message);
  std::string buffer;
  for (std::size_t at = 2; at < size; at += piece) {
    buffer.append(reinterpret_cast<const char*>(data + at), std::min(piece, size - at));
    std::string_view pending(buffer);
    // One piece may complete several frames, so items are taken until none is left; take shortens
    // pending by what it has used.
    for (;;) {
      const auto item = reader.take(pending);
      if (!item) break;
      if (std::holds_alternative<ws::frame::Violation>(*item)) return 0;
      if (const auto* text = std::get_if<ws::frame::Text>(&*item)) {
        if (text->payload.size() > max_message || !model::utf8::is_valid(text->payload)) __builtin_trap();
      }
      if (const auto* ping = std::get_if<ws::frame::Ping>(&*item)) {
        // RFC 6455 limits the payload of a control frame to 125 bytes.
        if (ping->payload.size() > 125) __builtin_trap();
      }
    }
    // Drops the used front only after the loop, as pending points into buffer. With 10 bytes
    // buffered and 3 pending, 7 go and the 3 wait for the next piece.
    buffer.erase(0, buffer.size() - pending.size());
  }
  // The handshake check takes whatever head a server sends.
  (void)ws::check_upgrade_response(std::string_view(reinterpret_cast<const char*>(data), size),
                                   "dGhlIHNhbXBsZSBub25jZQ==");
  return 0;
}
