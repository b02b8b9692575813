// A broker body as the AMQP consumer gets it: decoded, converted to a row (where numbers meet
// formatting) and drawn in both modes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "display.hpp"
#include "fuzz_output.hpp"
#include "orlenta/core/decode.hpp"
#include "orlenta/core/evaluated_alert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlenta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = core::decode_evaluated_alert(text);
  auto* alert = std::get_if<core::EvaluatedAlert>(&decoded);
  if (alert == nullptr) return 0;
  const core::AlertRow row = core::from_evaluated_alert(*alert);
  for (const auto mode : {tui::DisplayMode::compact, tui::DisplayMode::standard}) {
    fuzzing::CheckedOutput output;
    tui::AlertDisplay display(tui::DisplayConfig{.display_lines = 1, .display_mode = mode}, output,
                              [] { return core::DateTime{}; });
    display.add_alert(row);
  }
  return 0;
}
