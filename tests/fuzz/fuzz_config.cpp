// A configuration file: whatever it holds, a Config or an error chain.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orlenta/app/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = orlenta::app::parse_config(text, "fuzz.toml");
  if (!result) {
    const std::string report = result.error().report();
    if (report.rfind("Error: ", 0) != 0) __builtin_trap();
  }
  return 0;
}
