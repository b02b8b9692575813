// A server message as the WebSocket and QUIC sessions get it: decoded, and a decoded alert drawn.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "display.hpp"
#include "fuzz_output.hpp"
#include "orlenta/core/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlenta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = core::decode_server_message(text);
  auto* message = std::get_if<core::ServerMessage>(&decoded);
  if (message == nullptr) return 0;
  fuzzing::CheckedOutput output;
  tui::AlertDisplay display(tui::DisplayConfig{.audio_alerts = true, .display_lines = 2}, output,
                            [] { return core::DateTime{}; });
  if (auto* alert = std::get_if<core::AlertMessage>(message)) {
    const std::string symbol = alert->row.symbol;
    display.add_alert(std::move(alert->row));
    display.attach_news(symbol, "headline", std::nullopt, {"kw"}, 0.9F);
  } else if (auto* news = std::get_if<core::NewsContextMessage>(message)) {
    display.attach_news(news->news.symbol, "h", std::nullopt, news->news.keywords, news->news.news_sentiment);
  }
  return 0;
}
