// The program's own work per message of a flood, without the network and the terminal: the local
// feed's --max traffic (alerts with news contexts, status messages and pings among them) taken as a
// WebSocket or QUIC session takes each text, handed to the main loop's reaction and drawn into a
// full table of 1,000 rows whose frames go nowhere. A steadier measure of a change than a whole-program
// run, whose time also holds the kernel's and the machine's noise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "feed_synth.hpp"
#include "null_output.hpp"
#include "orlenta/app/main_loop.hpp"
#include "orlenta/display/display.hpp"
#include "orlenta/runtime/server_message_reaction.hpp"
#include "time_zone.hpp"

namespace {

using orlenta::bench::NullOutput;

constexpr orlenta::runtime::ServerMessageTexts kTexts{
    .news_received = "news context for ",
    .status_received = "status: ",
    .ping_received = "",
    .parse_failed = "cannot decode: ",
    .pong = "{\"type\":\"Pong\"}",
};

void BM_AlertPathFromTextToFrame(benchmark::State& state) {
  orlenta::bench::use_time_zone("America/New_York");
  orlenta::feed::Synthesizer synthesizer(1);
  // The feed's own pool for --max, of the same size.
  const auto pool = orlenta::feed::make_pool(synthesizer, 512, std::chrono::system_clock::now());
  NullOutput output;
  orlenta::display::AlertDisplay display(orlenta::display::DisplayConfig{}, output);
  std::size_t handled = 0;
  std::size_t at = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    auto reaction = orlenta::runtime::react_to_server_message(pool[at].text, kTexts);
    if (reaction.event) orlenta::app::apply_event(std::move(*reaction.event), display);
    benchmark::DoNotOptimize(reaction);
    at = at + 1 == pool.size() ? 0 : at + 1;
    ++handled;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(handled));
}
BENCHMARK(BM_AlertPathFromTextToFrame);

}  // namespace
