// A server message as the WebSocket and QUIC sessions get it: decoded, a decoded alert drawn, and a
// news item attached to many rows of its symbol.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "fuzz_output.hpp"
#include "orlenta/display/display.hpp"
#include "orlenta/model/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlenta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = model::decode_server_message(text);
  auto* message = std::get_if<model::ServerMessage>(&decoded);
  if (message == nullptr) return 0;
  fuzzing::CheckedOutput output;
  display::AlertDisplay display(display::DisplayConfig{.audio_alerts = true, .display_lines = 2}, output,
                                [] { return model::DateTime{}; });
  if (auto* alert = std::get_if<model::AlertMessage>(message)) {
    const std::string symbol = alert->row->symbol;
    display.add_alert(std::move(alert->row));
    display.attach_news(symbol, "headline", std::nullopt, {"kw"}, 0.9F);
  } else if (auto* news = std::get_if<model::NewsContextMessage>(message)) {
    // Many rows of the symbol: the item is held once whatever its size, and a frame costs what its
    // columns show, not what the item holds.
    constexpr std::size_t kRows = 50;
    for (std::size_t i = 0; i < kRows; ++i) {
      model::AlertRow row;
      row.symbol = news->news.symbol;
      display.add_alert(std::move(row));
    }
    const auto& articles = news->news.articles;
    display.attach_news(news->news.symbol, articles.empty() ? "h" : articles.front().headline, std::nullopt,
                        news->news.keywords, news->news.news_sentiment);
    const display::AlertList& held = display.alerts();
    for (std::size_t i = 1; i < held.size(); ++i) {
      if (held.news(i) != held.news(0)) __builtin_trap();
    }
    // A symbol is never cut (it widens its lines), so the frame may grow with it, by at most 3 bytes
    // per byte (a control character becomes U+FFFD) on each of the two rows drawn.
    if (output.largest_write > 16 * 1024 + 6 * news->news.symbol.size()) __builtin_trap();
  }
  return 0;
}
