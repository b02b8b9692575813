#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "orlenta/model/alert_row.hpp"
#include "orlenta/model/evaluated_alert.hpp"

// The texts of the alert model's enumerations: their names on the wire and their display forms.
// Every array is indexed by the enumerator's value.
namespace orlenta::model {

inline constexpr std::array<std::string_view, kAlertTypeCount> kAlertTypeNames = {
    "hod_break",     "lod_break",     "volume_acceleration", "top_reversal", "bottom_reversal", "squeeze",
    "micro_squeeze", "open_momentum", "fade_entry",          "hod_reversal", "lod_bounce",
};
inline constexpr std::array<std::string_view, kAlertTypeCount> kAlertTypeDisplayNames = {
    "HOD Break",     "LOD Break",     "Volume Accel", "Top Reversal", "Bottom Reversal", "Squeeze",
    "Micro Squeeze", "Open Momentum", "Fade Entry",   "HOD Reversal", "LOD Bounce",
};
inline constexpr std::array<char32_t, kAlertTypeCount> kAlertTypeCodes = {U'H', U'L', U'V', U'T', U'B', U'S',
                                                                          U'M', U'O', U'F', U'R', U'D'};
inline constexpr std::array<std::string_view, 3> kQualityTierNames = {"A", "B", "C"};
inline constexpr std::array<std::string_view, 3> kTradeRecommendationNames = {"TAKE", "CAUTION", "PASS"};
inline constexpr std::array<std::string_view, 4> kTradingSessionNames = {"premarket", "regular", "afterhours",
                                                                         "unknown"};

// "hod_break", "lod_break", ...
constexpr std::string_view alert_type_name(AlertType type) noexcept {
  return kAlertTypeNames[static_cast<std::size_t>(type)];
}
// "HOD Break", "LOD Break", "Volume Accel", ...
constexpr std::string_view alert_type_display_name(AlertType type) noexcept {
  return kAlertTypeDisplayNames[static_cast<std::size_t>(type)];
}
// 'H', 'L', 'V', ...
constexpr char32_t alert_type_code(AlertType type) noexcept {
  return kAlertTypeCodes[static_cast<std::size_t>(type)];
}
// "A", "B" or "C" (also the tier's display text).
constexpr std::string_view quality_tier_text(QualityTier tier) noexcept {
  return kQualityTierNames[static_cast<std::size_t>(tier)];
}
// "TAKE", "CAUTION" or "PASS".
constexpr std::string_view trade_recommendation_text(TradeRecommendation recommendation) noexcept {
  return kTradeRecommendationNames[static_cast<std::size_t>(recommendation)];
}
// "premarket", "regular", "afterhours" or "unknown".
constexpr std::string_view trading_session_name(TradingSession session) noexcept {
  return kTradingSessionNames[static_cast<std::size_t>(session)];
}

}  // namespace orlenta::model
