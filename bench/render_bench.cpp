// Cost of drawing the alert table, without the cost of the terminal: the output goes nowhere.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "null_output.hpp"
#include "orlenta/display/display.hpp"

namespace {

using orlenta::bench::NullOutput;
using orlenta::display::AlertDisplay;
using orlenta::display::DisplayConfig;
using orlenta::display::DisplayMode;
using orlenta::model::AlertRow;
using orlenta::model::DateTime;

AlertRow typical_row(int index) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  AlertRow row;
  row.timestamp = {.unix_nanos = (1772461867 + index) * kSecond, .offset_seconds = -5 * 3600};
  row.bar_timestamp = DateTime{.unix_nanos = 1772461860 * kSecond, .offset_seconds = -5 * 3600};
  row.symbol = "SYM" + std::to_string(index % 100);
  row.alert_type_code = U'H';
  row.alert_type_display = "HOD Break";
  row.price = 12.34 + index;
  row.move_percent = 5.25;
  row.volume_display = "1.2M";
  row.volume_ratio = 3.456;
  row.tier_display = "C";
  row.country = "US";
  row.float_display = "12.5M (3.1%)";
  row.company_name = "Example Holdings Corporation";
  row.sector = "Technology";
  row.industry = "Consumer Electronics";
  row.data_source = "polygon";
  if (index % 3 == 1) {
    row.has_breaking_news = true;
    row.breaking_news_keywords = {"FDA", "MERGER"};
    row.news_headline = "Example Holdings receives approval for its lead product candidate";
    row.news_sentiment = 0.8F;
  }
  return row;
}

DisplayConfig config(DisplayMode mode, std::uint64_t lines, std::uint64_t max_alerts) {
  return {.max_alerts = max_alerts, .audio_alerts = false, .display_lines = lines, .display_mode = mode};
}

void render_frames(benchmark::State& state, DisplayMode mode, int alerts) {
  NullOutput output;
  AlertDisplay display(config(mode, static_cast<std::uint64_t>(alerts), 1000), output);
  for (int i = 0; i < alerts; ++i) display.add_alert(typical_row(i));
  for (auto _ : state) display.render();  // NOLINT(clang-analyzer-deadcode.DeadStores)
}

void BM_RenderStandardFrameOf3(benchmark::State& state) {
  render_frames(state, DisplayMode::standard, 3);
}
BENCHMARK(BM_RenderStandardFrameOf3);

void BM_RenderCompactFrameOf20(benchmark::State& state) {
  render_frames(state, DisplayMode::compact, 20);
}
BENCHMARK(BM_RenderCompactFrameOf20);

// Insert, trim the oldest of 1000 and redraw a standard frame of 3: the path of every alert.
void BM_AddAlertToFullQueueOf1000(benchmark::State& state) {
  NullOutput output;
  AlertDisplay display(config(DisplayMode::standard, 3, 1000), output);
  for (int i = 0; i < 1000; ++i) display.add_alert(typical_row(i));
  const AlertRow row = typical_row(7);
  std::vector<AlertRow> batch;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    if (batch.empty()) {  // copying the rows to add is not part of the measurement
      state.PauseTiming();
      batch.assign(1024, row);
      state.ResumeTiming();
    }
    display.add_alert(std::move(batch.back()));
    batch.pop_back();
  }
}
BENCHMARK(BM_AddAlertToFullQueueOf1000);

}  // namespace
