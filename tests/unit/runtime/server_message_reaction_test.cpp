/*
 * Passes single server messages as JSON text to a function that answers with an optional event,
 * log line and reply, and checks for each kind of message which of the three are present and what
 * they hold.
 */
#include "orlenta/runtime/server_message_reaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"

namespace orlenta::runtime {
namespace {

using vembrolix::common::log::Level;

// Texts that show which slot each line comes from.
constexpr ServerMessageTexts kTexts{
    .news_received = "news for ",
    .status_received = "status ",
    .ping_received = "ping in",
    .parse_failed = "bad: ",
    .pong = "PONG",
};

TEST(ServerMessageReaction, EachMessageKindGetsItsEventLogAndReply) {
  const std::string alert = orlenta::testing::read_fixture("alert_full.json");
  const auto row = react_to_server_message(alert, kTexts);
  // The ASSERT has to come before std::get below, since dereferencing an empty optional is
  // undefined.
  ASSERT_TRUE(row.event && std::holds_alternative<event::Row>(*row.event));
  EXPECT_EQ(std::get<event::Row>(*row.event).row->symbol, "NVDA");
  EXPECT_FALSE(row.log);
  EXPECT_FALSE(row.reply);

  const auto news = react_to_server_message(
      R"({"type":"NewsContext","data":{"symbol":"TSLA","timestamp":"2026-03-02T09:31:07-05:00",)"
      R"("has_breaking_news":true,"articles":[],"lookback_minutes":30,"keywords":[]}})",
      kTexts);
  ASSERT_TRUE(news.event && std::holds_alternative<event::News>(*news.event));
  EXPECT_EQ(news.log, (LogLine{Level::debug, "news for TSLA"}));

  // One message type leads to two events: the connected field chooses between Connected and
  // Disconnected, and its value is also spelled out in the log line.
  for (const bool connected : {true, false}) {
    const auto status = react_to_server_message(
        std::string(R"({"type":"Status","data":{"connected":)") + (connected ? "true" : "false") + "}}",
        kTexts);
    ASSERT_TRUE(status.event);
    EXPECT_EQ(std::holds_alternative<event::Connected>(*status.event), connected);
    EXPECT_EQ(std::holds_alternative<event::Disconnected>(*status.event), !connected);
    EXPECT_EQ(status.log, (LogLine{Level::debug, connected ? "status true" : "status false"}));
  }

  const auto ping = react_to_server_message(R"({"type":"Ping"})", kTexts);
  EXPECT_FALSE(ping.event);
  EXPECT_EQ(ping.reply, "PONG");
  EXPECT_EQ(ping.log, (LogLine{Level::info, "ping in"}));

  // Works on a copy because kTexts is constexpr. With this text the ping yields no log line at
  // all, rather than a line without content.
  ServerMessageTexts quiet_ping = kTexts;
  quiet_ping.ping_received = "";
  EXPECT_FALSE(react_to_server_message(R"({"type":"Ping"})", quiet_ping).log);
}

// Covers text that does not parse as well as valid JSON whose type is unknown; both end in a
// single warning.
TEST(ServerMessageReaction, AnUndecodableTextIsLoggedWholeAndSkipped) {
  for (const std::string text : {"not json", "", R"({"type":"Nope"})"}) {
    SCOPED_TRACE(text);
    const auto reaction = react_to_server_message(text, kTexts);
    EXPECT_FALSE(reaction.event);
    EXPECT_FALSE(reaction.reply);
    ASSERT_TRUE(reaction.log);
    EXPECT_EQ(reaction.log->level, Level::warn);
    EXPECT_TRUE(reaction.log->text.starts_with("bad: ")) << reaction.log->text;
    // Only the start and the end of the line are pinned down, so the wording of the parse error
    // between them may change.
    EXPECT_TRUE(reaction.log->text.ends_with(" - " + text)) << reaction.log->text;
  }
}

}  // namespace
}  // namespace orlenta::runtime
