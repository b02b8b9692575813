#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "fixtures.hpp"
#include "main_loop.hpp"
#include "orlenta/core/decode.hpp"
#include "scoped_time_zone.hpp"

namespace orlenta::tui {
namespace {

using core::ConsumerEvent;

core::AlertRow row_for(const std::string& symbol) {
  core::AlertRow row;
  row.symbol = symbol;
  row.tier = core::QualityTier::B;
  return row;
}

core::NewsContextArticle article(const std::string& headline, const std::string& time) {
  return {.provider = "p",
          .article_id = "1",
          .headline = headline,
          .article_time = *core::parse_rfc3339(time),
          .matched_keywords = {}};
}

struct EventCase {
  const char* name;
  ConsumerEvent event;
  std::size_t frames;  // redraws the event causes
};

// Each event against a display that holds one row of ACME.
TEST(MainLoopEventsTest, EachEventHasItsReaction) {
  core::NewsContext breaking{.symbol = "ACME",
                             .timestamp = *core::parse_rfc3339("2026-03-02T09:30:00-05:00"),
                             .has_breaking_news = true,
                             .articles = {article("First", "2026-03-02T09:29:00.5-05:00"),
                                          article("Second", "2026-03-02T09:00:00Z")},
                             .lookback_minutes = 30,
                             .keywords = {"FDA"},
                             .news_sentiment = 0.8F};
  core::NewsContext no_articles = breaking;
  no_articles.articles.clear();
  no_articles.news_sentiment.reset();
  core::NewsContext quiet = breaking;
  quiet.has_breaking_news = false;

  EventCase cases[] = {
      {"row", core::event::Row{std::make_unique<core::AlertRow>(row_for("NEW"))}, 1},
      {"connected", core::event::Connected{}, 0},
      {"disconnected", core::event::Disconnected{}, 0},
      {"error", core::event::Error{"broker gone"}, 0},
      {"news without breaking news", core::event::News{quiet}, 0},
      {"breaking news", core::event::News{breaking}, 1},
      {"breaking news without articles", core::event::News{no_articles}, 1},
      {"news for another symbol", core::event::News{[&] {
         auto other = breaking;
         other.symbol = "ZZZ";
         return other;
       }()},
       0},
  };
  for (auto& c : cases) {
    testing::CapturedOutput output;
    AlertDisplay display(DisplayConfig{.audio_alerts = false}, output);
    display.add_alert(row_for("ACME"));
    output.stdout_writes.clear();
    apply_event(std::move(c.event), display);
    EXPECT_EQ(output.stdout_writes.size(), c.frames) << c.name;
    EXPECT_TRUE(output.stderr_text.empty()) << c.name;
  }
}

TEST(MainLoopEventsTest, BreakingNewsPassesTheFirstArticleOrTheFallbackHeadline) {
  testing::CapturedOutput output;
  AlertDisplay display(DisplayConfig{.audio_alerts = false}, output);
  display.add_alert(row_for("ACME"));
  core::NewsContext news{.symbol = "ACME",
                         .timestamp = *core::parse_rfc3339("2026-03-02T09:30:00-05:00"),
                         .has_breaking_news = true,
                         .articles = {article("First", "2026-03-02T09:29:00.5-05:00"),
                                      article("Second", "2026-03-02T09:00:00Z")},
                         .lookback_minutes = 30,
                         .keywords = {"FDA", "MERGER"},
                         .news_sentiment = 0.8F};
  apply_event(core::event::News{news}, display);
  const auto& row = display.alerts().front();
  const tui::AttachedNews* attached = display.alerts().news(0);
  ASSERT_NE(attached, nullptr);
  EXPECT_TRUE(row.has_breaking_news);
  EXPECT_EQ(attached->headline, "First");
  EXPECT_EQ(attached->time_text, "2026-03-02T09:29:00.500-05:00");  // the article's own offset
  EXPECT_EQ(attached->keywords, (std::vector<std::string>{"FDA", "MERGER"}));
  EXPECT_EQ(row.news_sentiment, 0.8F);

  news.articles.clear();
  news.news_sentiment.reset();
  apply_event(core::event::News{news}, display);
  const auto& updated = display.alerts().front();
  EXPECT_EQ(display.alerts().news(0)->headline, "Breaking news available");
  EXPECT_EQ(display.alerts().news(0)->time_text, std::nullopt);
  EXPECT_EQ(updated.news_sentiment, 0.8F);  // kept: the news carried none
}

TEST(MainLoopEventsTest, EvaluatedAlertIsConvertedAndAdded) {
  testing::ScopedTimeZone zone("America/New_York");
  auto decoded = core::decode_evaluated_alert(testing::read_fixture("evaluated_full.json"));
  ASSERT_TRUE(std::holds_alternative<core::EvaluatedAlert>(decoded));
  const auto alert = std::get<core::EvaluatedAlert>(decoded);
  testing::CapturedOutput output;
  AlertDisplay display(DisplayConfig{.audio_alerts = false}, output);
  apply_event(core::event::Evaluated{std::make_unique<core::EvaluatedAlert>(alert)}, display);
  ASSERT_EQ(display.alerts().size(), 1U);
  EXPECT_EQ(display.alerts().front(), core::from_evaluated_alert(alert));
  EXPECT_EQ(output.stdout_writes.size(), 1U);
}

}  // namespace
}  // namespace orlenta::tui
