// A whole WebSocket session as the client's connection sees it: the server's upgrade response and the
// frames after it, arriving in reads cut at the points the input chooses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "orlenta/model/utf8.hpp"
#include "orlenta/ws/ws_connection.hpp"

namespace {

std::string key_of(const std::string& request) {
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = request.find(name) + name.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlenta;
  if (size < 3) return 0;
  const std::size_t max_message = 1 + data[0] * 16U;
  std::uint32_t cuts = data[1] * 0x01000193U + 1;  // read sizes: a small generator seeded by the input
  const bool accepted_head = (data[2] & 1) == 0;   // most sessions start past the upgrade
  ws::Connection connection(max_message);
  const std::string request = connection.upgrade_request("localhost:9", "/alerts");
  std::string stream;
  if (accepted_head) {
    stream =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws::expected_accept(key_of(request)) + "\r\n\r\n";
  }
  stream.append(reinterpret_cast<const char*>(data + 3), size - 3);

  std::size_t at = 0;
  bool over = false;
  while (!over) {
    const auto step = connection.next();
    if (std::holds_alternative<ws::Connection::NeedBytes>(step)) {
      if (at == stream.size()) break;
      cuts = cuts * 1664525U + 1013904223U;
      const auto room = connection.read_space();
      if (room.empty()) __builtin_trap();  // a connection that goes on always has room
      const std::size_t take =
          std::min({room.size(), stream.size() - at, std::size_t{1} + (cuts >> 24) % 64});
      std::memcpy(room.data(), stream.data() + at, take);
      connection.received(take);
      at += take;
    } else if (const auto* text = std::get_if<ws::frame::Text>(&step)) {
      if (text->payload.size() > max_message || !model::utf8::is_valid(text->payload)) __builtin_trap();
    } else if (const auto* ping = std::get_if<ws::frame::Ping>(&step)) {
      if (ping->payload.size() > 125) __builtin_trap();
      (void)connection.frame(ws::Opcode::pong, ping->payload);
    } else if (std::holds_alternative<ws::frame::Close>(step) ||
               std::holds_alternative<ws::frame::Violation>(step) ||
               std::holds_alternative<ws::Connection::Refused>(step)) {
      over = true;
    }
  }
  return 0;
}
