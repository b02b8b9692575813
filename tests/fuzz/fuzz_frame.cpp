// The drawing of one row whatever its fields hold: arbitrary bytes in every text, any number
// (NaN, infinities, huge or tiny values), any code point, in both modes, with breaking news.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz_output.hpp"
#include "orlenta/display/display.hpp"

namespace {

using orlenta::model::AlertRow;

// The flag comes first, so that an absent field and a present but empty one are both tried.
std::optional<std::string> maybe_text(FuzzedDataProvider& input) {
  if (!input.ConsumeBool()) return std::nullopt;
  return input.ConsumeRandomLengthString(200);
}

// Mostly market-sized values; the extremes now and then (a 309-digit price is slow to format, so
// it would otherwise swamp the run).
double number(FuzzedDataProvider& input) {
  // Four of the 64 values pick a special case, so about 15 numbers in 16 come from the default
  // range. Once the input is used up this yields 0, and every further number is NaN.
  switch (input.ConsumeIntegralInRange(0, 63)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return input.ConsumeBool() ? std::numeric_limits<double>::infinity()
                                 : -std::numeric_limits<double>::infinity();
    case 2:
      return input.ConsumeBool() ? std::numeric_limits<double>::max() : -0.0;
    case 3:
      // Covers the whole finite range only; NaN and the infinities never come from this call,
      // hence their own cases above.
      return input.ConsumeFloatingPoint<double>();
    default:
      return input.ConsumeFloatingPointInRange<double>(-1e12, 1e12);
  }
}

// The offset stays within one second less than a day either way, while the time itself may be any
// 64-bit value.
orlenta::model::DateTime date_time(FuzzedDataProvider& input) {
  return {.unix_nanos = input.ConsumeIntegral<std::int64_t>(),
          .offset_seconds = input.ConsumeIntegralInRange<std::int32_t>(-86399, 86399)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlenta;
  // The fields are drawn from one input in a fixed order. Adding, removing or moving a Consume
  // call changes what a saved input means for everything drawn after it.
  FuzzedDataProvider input(data, size);
  AlertRow row;
  row.symbol = input.ConsumeRandomLengthString(40);
  row.timestamp = date_time(input);
  if (input.ConsumeBool()) row.bar_timestamp = date_time(input);
  if (input.ConsumeBool()) row.reverse_split_date = date_time(input);
  row.alert_type =
      static_cast<model::AlertType>(input.ConsumeIntegralInRange<int>(0, model::kAlertTypeCount - 1));
  // Takes any 32-bit value, so surrogates and values above 0x10FFFF occur too, which are no valid
  // code points.
  row.alert_type_code = input.ConsumeIntegral<char32_t>();
  row.alert_type_display = input.ConsumeRandomLengthString(40);
  row.price = number(input);
  row.move_percent = number(input);
  row.volume_display = input.ConsumeRandomLengthString(40);
  row.volume_ratio = number(input);
  row.tier = static_cast<model::QualityTier>(input.ConsumeIntegralInRange<int>(0, 2));
  row.tier_display = input.ConsumeRandomLengthString(8);
  row.country = maybe_text(input);
  row.float_display = maybe_text(input);
  row.company_name = maybe_text(input);
  row.sector = maybe_text(input);
  row.industry = maybe_text(input);
  row.data_source = maybe_text(input);
  row.details = input.ConsumeRandomLengthString(200);
  row.has_breaking_news = input.ConsumeBool();
  row.news_headline = maybe_text(input);
  const std::size_t keywords = input.ConsumeIntegralInRange<std::size_t>(0, 5);
  for (std::size_t i = 0; i < keywords; ++i)
    row.breaking_news_keywords.push_back(input.ConsumeRandomLengthString(30));
  if (input.ConsumeBool()) row.news_sentiment = input.ConsumeFloatingPoint<float>();

  // Copied now because the row is moved into the display before attach_news needs its symbol.
  const std::string symbol = row.symbol;
  const std::string headline = input.ConsumeRandomLengthString(200);
  const auto mode = input.ConsumeBool() ? display::DisplayMode::compact : display::DisplayMode::standard;
  // The check happens inside the writes: a forbidden sequence traps there, so nothing is compared
  // at the end. Declared before the display, it also outlives it.
  fuzzing::CheckedOutput output;
  // The clock returns a fixed time, so that the same input draws the same frame on each run.
  display::AlertDisplay display(
      display::DisplayConfig{.max_alerts = 1, .display_lines = 2, .display_mode = mode}, output,
      [] { return model::DateTime{}; });
  display.show_legend();
  // Passes the row itself, not a moved one, since the next call adds it a second time.
  display.add_alert(row);
  display.add_alert(std::move(row));  // trims the oldest
  display.attach_news(symbol, headline, std::nullopt, {"k1", "k2"}, std::nullopt);
  display.finish();
  return 0;
}
