#include "orlenta/ws/ws_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace orlenta::ws {
namespace {

using vembrolix::common::log::Level;

TEST(RedactApiKey, LeavesTheKeyOutOfTheUrl) {
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases{
      {"wss://host/alerts?api_key=K", "wss://host/alerts"},
      {"wss://host/alerts?x=1&api_key=K", "wss://host/alerts?x=1"},
      {"wss://host/alerts?api_key=K&x=1&y=2", "wss://host/alerts?x=1&y=2"},
      {"wss://host/alerts?x=1&api_key=K&y=2", "wss://host/alerts?x=1&y=2"},
      {"ws://host:8080/alerts?x=1", "ws://host:8080/alerts?x=1"},
      {"ws://host/alerts", "ws://host/alerts"},
      {"wss://host/alerts?my_api_key=1&api_keys=2&api_key=K", "wss://host/alerts?my_api_key=1&api_keys=2"},
      {"wss://host/alerts?api_key=K&api_key=L", "wss://host/alerts"},
      {"wss://host/alerts?api_key", "wss://host/alerts"},
      {"wss://host/alerts?api_key=K#top", "wss://host/alerts#top"},
      {"not a url?api_key=K", "not a url"},
  };
  for (const Case& given : cases) EXPECT_EQ(redact_api_key(given.url), given.shown) << given.url;
}

TEST(DescribeCloseFrame, PrintsCodeNamesAndEscapedReasons) {
  struct Case {
    std::optional<CloseFrame> frame;
    std::string text;
  };
  const std::vector<Case> cases{
      {std::nullopt, "None"},
      {CloseFrame{1000, "bye"}, R"(Some(CloseFrame { code: Normal, reason: "bye" }))"},
      {CloseFrame{1001, ""}, R"(Some(CloseFrame { code: Away, reason: "" }))"},
      {CloseFrame{1011, "internal"}, R"(Some(CloseFrame { code: Error, reason: "internal" }))"},
      {CloseFrame{4001, "auth \"expired\""},
       R"(Some(CloseFrame { code: Library(4001), reason: "auth \"expired\"" }))"},
      {CloseFrame{3000, "a\nb"}, R"(Some(CloseFrame { code: Iana(3000), reason: "a\nb" }))"},
  };
  for (const Case& given : cases) EXPECT_EQ(describe_close_frame(given.frame), given.text);
}

// Text messages go straight to the reaction every transport shares, with the WebSocket texts.
TEST(ReactTo, TextMessagesBecomeEventsLogLinesAndReplies) {
  using runtime::react_to_server_message;
  using runtime::ServerMessageReaction;
  const std::string alert = testing::read_fixture("alert_full.json");
  const ServerMessageReaction row = react_to_server_message(alert, kServerMessageTexts);
  ASSERT_TRUE(row.event && std::holds_alternative<runtime::event::Row>(*row.event));
  EXPECT_EQ(std::get<runtime::event::Row>(*row.event).row->symbol, "NVDA");
  EXPECT_FALSE(row.log || row.reply);

  const ServerMessageReaction news = react_to_server_message(
      R"({"type":"NewsContext","data":{"symbol":"SOFI","timestamp":"2026-03-02T14:30:05Z","has_breaking_news":true,)"
      R"("articles":[],"lookback_minutes":30,"keywords":["offering"]}})",
      kServerMessageTexts);
  ASSERT_TRUE(news.event && std::holds_alternative<runtime::event::News>(*news.event));
  EXPECT_EQ(std::get<runtime::event::News>(*news.event).news.symbol, "SOFI");
  EXPECT_EQ(news.log, (runtime::LogLine{Level::debug, "Received NewsContext for SOFI"}));

  for (const bool connected : {true, false}) {
    const ServerMessageReaction status = react_to_server_message(
        std::string(R"({"type":"Status","data":{"connected":)") + (connected ? "true" : "false") + "}}",
        kServerMessageTexts);
    ASSERT_TRUE(status.event);
    EXPECT_EQ(std::holds_alternative<runtime::event::Connected>(*status.event), connected);
    EXPECT_EQ(std::holds_alternative<runtime::event::Disconnected>(*status.event), !connected);
    EXPECT_EQ(status.log->text, std::string("Received status: connected=") + (connected ? "true" : "false"));
  }

  const ServerMessageReaction ping = react_to_server_message(R"({"type":"Ping"})", kServerMessageTexts);
  EXPECT_EQ(ping.reply, R"({"type":"Pong"})");
  EXPECT_FALSE(ping.event);
  EXPECT_EQ(ping.log, (runtime::LogLine{Level::info, "Received app-level ping, sending text pong"}));

  const std::string broken = R"({"type":"Pong"})";
  const ServerMessageReaction bad = react_to_server_message(broken, kServerMessageTexts);
  EXPECT_FALSE(bad.event || bad.reply);
  ASSERT_TRUE(bad.log);
  EXPECT_EQ(bad.log->level, Level::warn);
  EXPECT_TRUE(bad.log->text.starts_with("Failed to parse WebSocket message: ")) << bad.log->text;
  EXPECT_TRUE(bad.log->text.ends_with(" - " + broken)) << bad.log->text;
}

TEST(ReactTo, FramesAndReadEndings) {
  struct Case {
    Received received;
    std::optional<runtime::LogLine> log;
    std::optional<std::string> session_error;
  };
  const std::vector<Case> cases{
      {received::Binary{}, runtime::LogLine{Level::debug, "Received binary message (ignored)"}, std::nullopt},
      {received::Ping{"abc"}, runtime::LogLine{Level::info, "Received WS ping, sending WS pong"},
       std::nullopt},
      {received::Pong{}, runtime::LogLine{Level::debug, "Received WebSocket pong"}, std::nullopt},
      {received::Close{}, runtime::LogLine{Level::info, "Alert WS: received Close frame from server: None"},
       "Connection closed by server"},
      {received::Close{CloseFrame{1000, "bye"}},
       runtime::LogLine{
           Level::info,
           R"(Alert WS: received Close frame from server: Some(CloseFrame { code: Normal, reason: "bye" }))"},
       "Connection closed by server"},
      {received::ReadError{"Connection reset by peer"}, std::nullopt,
       "WebSocket receive error: Connection reset by peer"},
      {received::EndOfStream{}, std::nullopt, "WebSocket stream ended"},
  };
  for (const auto& expected : cases) {
    const Reaction reaction = react_to(expected.received);
    EXPECT_EQ(reaction.log, expected.log);
    EXPECT_EQ(reaction.session_error, expected.session_error);
  }
}

}  // namespace
}  // namespace orlenta::ws
