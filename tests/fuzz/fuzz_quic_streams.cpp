// What a QUIC server sends on its streams, in pieces of any size: the response line on the control
// stream, and the length-prefixed message of an alert stream with the reaction to its payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "orlenta/quic/quic_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlenta::quic;
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  LineReader line;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const auto result = line.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
    if (const auto* done = std::get_if<LineReader::Line>(&result)) {
      if (done->text.size() > kMaxResponseLine) __builtin_trap();
      break;
    }
    if (std::holds_alternative<LineReader::Failed>(result)) break;
  }

  AlertStreamReader stream;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t consumed = 0;
    const auto chunk = bytes.subspan(at, std::min(piece, bytes.size() - at));
    const auto result = stream.feed(chunk, consumed);
    if (consumed > chunk.size()) __builtin_trap();
    if (const auto* payload = std::get_if<AlertStreamReader::Payload>(&result)) {
      if (payload->bytes.size() > kMaxAlertPayload) __builtin_trap();
      (void)react_to_payload(payload->bytes);
      break;
    }
    if (std::holds_alternative<AlertStreamReader::TooLarge>(result)) break;
  }
  return 0;
}
