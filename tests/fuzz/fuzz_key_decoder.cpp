// Bytes from a terminal in raw mode, in pieces of any size, with pauses anywhere.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "orlenta/app/terminal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orlenta::app::KeyDecoder decoder;
  std::vector<orlenta::app::KeyAction> keys;
  std::size_t i = 0;
  while (i < size) {
    // The first byte of each piece says how long it is and whether a pause follows it.
    const std::size_t length = 1 + (data[i] & 0x0F);
    const bool pause = (data[i] & 0x10) != 0;
    ++i;
    const std::size_t take = length < size - i ? length : size - i;
    decoder.feed(std::string_view(reinterpret_cast<const char*>(data + i), take), keys);
    i += take;
    if (pause) decoder.flush(keys);
  }
  decoder.flush(keys);
  if (keys.size() > size) __builtin_trap();  // never more keys than bytes
  return 0;
}
