#pragma once

// WebSocket frames as a server writes them, byte by byte, for tests that play a server.

#include <string>
#include <string_view>

namespace orlenta::testing {

// A server frame (never masked) with the given first byte and payload.
inline std::string server_frame(unsigned char first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  return out.append(payload);
}

}  // namespace orlenta::testing
