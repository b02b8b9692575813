#include <gtest/gtest.h>

#include "captured_output.hpp"
#include "fixtures.hpp"
#include "orlenta/app/main_loop.hpp"
#include "orlenta/model/decode.hpp"
#include "scoped_time_zone.hpp"

namespace orlenta::app {
namespace {

using runtime::ConsumerEvent;

model::AlertRow row_for(const std::string& symbol) {
  model::AlertRow row;
  row.symbol = symbol;
  row.tier = model::QualityTier::B;
  return row;
}

model::NewsContextArticle article(const std::string& headline, const std::string& time) {
  return {.provider = "p",
          .article_id = "1",
          .headline = headline,
          .article_time = *model::parse_rfc3339(time),
          .matched_keywords = {}};
}

struct EventCase {
  const char* name;
  ConsumerEvent event;
  std::size_t frames;  // redraws the event causes
};

// Each event against a display that holds one row of ACME.
TEST(MainLoopEventsTest, EachEventHasItsReaction) {
  model::NewsContext breaking{.symbol = "ACME",
                              .timestamp = *model::parse_rfc3339("2026-03-02T09:30:00-05:00"),
                              .has_breaking_news = true,
                              .articles = {article("First", "2026-03-02T09:29:00.5-05:00"),
                                           article("Second", "2026-03-02T09:00:00Z")},
                              .lookback_minutes = 30,
                              .keywords = {"FDA"},
                              .news_sentiment = 0.8F};
  model::NewsContext no_articles = breaking;
  no_articles.articles.clear();
  no_articles.news_sentiment.reset();
  model::NewsContext quiet = breaking;
  quiet.has_breaking_news = false;

  EventCase cases[] = {
      {"row", runtime::event::Row{std::make_unique<model::AlertRow>(row_for("NEW"))}, 1},
      {"connected", runtime::event::Connected{}, 0},
      {"disconnected", runtime::event::Disconnected{}, 0},
      {"the service's status, connected", runtime::event::Connected{.by_server = true}, 0},
      {"the service's status, not connected", runtime::event::Disconnected{.by_server = true, .reason = {}},
       0},
      {"error", runtime::event::Error{"broker gone"}, 0},
      {"news without breaking news", runtime::event::News{quiet}, 0},
      {"breaking news", runtime::event::News{breaking}, 1},
      {"breaking news without articles", runtime::event::News{no_articles}, 1},
      {"news for another symbol", runtime::event::News{[&] {
         auto other = breaking;
         other.symbol = "ZZZ";
         return other;
       }()},
       0},
  };
  for (auto& c : cases) {
    testing::CapturedOutput output;
    display::AlertDisplay display(display::DisplayConfig{.audio_alerts = false}, output);
    display.add_alert(row_for("ACME"));
    output.stdout_writes.clear();
    apply_event(std::move(c.event), display);
    EXPECT_EQ(output.stdout_writes.size(), c.frames) << c.name;
    EXPECT_TRUE(output.stderr_text.empty()) << c.name;
  }
}

TEST(MainLoopEventsTest, BreakingNewsPassesTheFirstArticleOrTheFallbackHeadline) {
  testing::CapturedOutput output;
  display::AlertDisplay display(display::DisplayConfig{.audio_alerts = false}, output);
  display.add_alert(row_for("ACME"));
  model::NewsContext news{.symbol = "ACME",
                          .timestamp = *model::parse_rfc3339("2026-03-02T09:30:00-05:00"),
                          .has_breaking_news = true,
                          .articles = {article("First", "2026-03-02T09:29:00.5-05:00"),
                                       article("Second", "2026-03-02T09:00:00Z")},
                          .lookback_minutes = 30,
                          .keywords = {"FDA", "MERGER"},
                          .news_sentiment = 0.8F};
  apply_event(runtime::event::News{news}, display);
  const auto& row = display.alerts().front();
  const display::AttachedNews* attached = display.alerts().news(0);
  ASSERT_NE(attached, nullptr);
  EXPECT_TRUE(row.has_breaking_news);
  EXPECT_EQ(attached->headline, "First");
  EXPECT_EQ(attached->time_text, "2026-03-02T09:29:00.500-05:00");  // the article's own offset
  EXPECT_EQ(attached->keywords, (std::vector<std::string>{"FDA", "MERGER"}));
  EXPECT_EQ(row.news_sentiment, 0.8F);

  news.articles.clear();
  news.news_sentiment.reset();
  apply_event(runtime::event::News{news}, display);
  const auto& updated = display.alerts().front();
  EXPECT_EQ(display.alerts().news(0)->headline, "Breaking news available");
  EXPECT_EQ(display.alerts().news(0)->time_text, std::nullopt);
  EXPECT_EQ(updated.news_sentiment, 0.8F);  // kept: the news carried none
}

TEST(MainLoopEventsTest, EvaluatedAlertIsConvertedAndAdded) {
  testing::ScopedTimeZone zone("America/New_York");
  auto decoded = model::decode_evaluated_alert(testing::read_fixture("evaluated_full.json"));
  ASSERT_TRUE(std::holds_alternative<model::EvaluatedAlert>(decoded));
  const auto alert = std::get<model::EvaluatedAlert>(decoded);
  testing::CapturedOutput output;
  display::AlertDisplay display(display::DisplayConfig{.audio_alerts = false}, output);
  apply_event(runtime::event::Evaluated{std::make_unique<model::EvaluatedAlert>(alert)}, display);
  ASSERT_EQ(display.alerts().size(), 1U);
  EXPECT_EQ(display.alerts().front(), model::from_evaluated_alert(alert));
  EXPECT_EQ(output.stdout_writes.size(), 1U);
}

}  // namespace
}  // namespace orlenta::app
