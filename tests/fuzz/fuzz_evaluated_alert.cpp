// A broker body as the AMQP consumer gets it: decoded, converted to a row (where numbers meet
// formatting) and drawn in both modes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_output.hpp"
#include "orlenta/display/display.hpp"
#include "orlenta/model/decode.hpp"
#include "orlenta/model/evaluated_alert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlenta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = model::decode_evaluated_alert(text);
  auto* alert = std::get_if<model::EvaluatedAlert>(&decoded);
  if (alert == nullptr) return 0;
  const model::AlertRow row = model::from_evaluated_alert(*alert);
  for (const auto mode : {display::DisplayMode::compact, display::DisplayMode::standard}) {
    fuzzing::CheckedOutput output;
    display::AlertDisplay display(display::DisplayConfig{.display_lines = 1, .display_mode = mode}, output,
                                  [] { return model::DateTime{}; });
    display.add_alert(row);
  }
  return 0;
}
