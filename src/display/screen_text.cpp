#include "orlenta/display/screen_text.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "orlenta/model/utf8.hpp"

namespace orlenta::display {

namespace {

constexpr char32_t kReplacementChar = U'\uFFFD';
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Control characters, and the controls of bidirectional text: an override or isolate (U+202A-U+202E,
// U+2066-U+2069) or a mark (U+061C, U+200E, U+200F) reorders what the trader reads on the line.
bool is_control(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void replace_control_chars(std::string& text) {
  if (model::utf8::is_printable_ascii(text)) return;  // nearly every text: nothing to look at closely
  std::string clean;
  std::size_t copied = 0;  // bytes of `text` already taken into `clean`
  std::size_t i = 0;
  while (i < text.size()) {
    const model::utf8::Char c = model::utf8::decode(std::string_view(text).substr(i));
    if (c.length != 0 && !is_control(c.code_point)) {
      i += c.length;
      continue;
    }
    // For "a\x01b" this takes "a", adds U+FFFD and leaves copied at 2; the "b" is taken after the
    // loop.
    clean.append(text, copied, i - copied);
    clean += kReplacement;
    // A length of 0 still moves on by one byte, or the loop would never end.
    i += std::max<std::size_t>(c.length, 1);
    copied = i;
  }
  if (copied == 0) return;  // nothing replaced
  clean.append(text, copied);
  text = std::move(clean);
}

void replace_control_chars(model::AlertRow& row) {
  for (std::string* text :
       {&row.symbol, &row.alert_type_display, &row.volume_display, &row.tier_display, &row.details}) {
    replace_control_chars(*text);
  }
  for (std::optional<std::string>* text : {&row.country, &row.float_display, &row.company_name, &row.sector,
                                           &row.industry, &row.data_source, &row.news_headline}) {
    if (*text) replace_control_chars(**text);
  }
  for (std::string& keyword : row.breaking_news_keywords) replace_control_chars(keyword);
  if (is_control(row.alert_type_code) || !model::utf8::is_scalar_value(row.alert_type_code)) {
    row.alert_type_code = kReplacementChar;
  }
}

}  // namespace orlenta::display
