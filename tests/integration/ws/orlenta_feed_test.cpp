// orlenta-feed served to the WebSocket consumer: its traffic must decode, its api_key check must hold
// and its TLS and replay modes must work.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ws_harness.hpp"

namespace orlenta::testing {
namespace {

namespace event = runtime::event;

// orlenta-feed ws on a free port of 127.0.0.1.
class Feed {
 public:
  // Waits for the child's listening line and keeps the text after the prefix as the port, for
  // example "40123". A child that prints nothing, or something else first, makes this throw, so no
  // test goes on without a feed.
  explicit Feed(std::vector<std::string> options) : process_(command_line(std::move(options))) {
    const auto line = process_.read_line();
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line || !line->starts_with(prefix)) throw std::runtime_error("orlenta-feed did not start");
    port_ = line->substr(prefix.size());
  }
  // The caller supplies scheme and query because both vary here: wss for the TLS feed, and the key
  // travels in the query as api_key.
  std::string url(const std::string& scheme, const std::string& path_and_query) const {
    return scheme + "://127.0.0.1:" + port_ + path_and_query;
  }

 private:
  static std::vector<std::string> command_line(std::vector<std::string> options) {
    // Port 0 asks the system for a free one, so the feed does not depend on a fixed number being
    // unused.
    std::vector<std::string> argv{feed_binary(), "ws", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  ChildProcess process_;
  std::string port_;
};

TEST(OrlentaFeed, SyntheticTrafficDecodesAndCoversEveryKind) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::size_t alerts;
  };
  for (const Case& mode :
       {Case{"pre-rendered, as fast as possible", {"--max", "--count", "3000"}, 3000},
        Case{"rendered as sent, at a steady rate", {"--rate", "400/s", "--count", "60"}, 60}}) {
    SCOPED_TRACE(mode.name);
    LogCapture log;
    std::vector<std::string> options = mode.options;
    options.insert(options.end(), {"--api-key", "feed-key-1"});
    Feed feed(options);
    ConsumerRun consumer(feed.url("ws", "/alerts?api_key=feed-key-1"));

    std::vector<model::AlertRow> rows;
    std::set<bool> breaking_news;
    // Rows alone decide when the run is complete; News adds to breaking_news on the way and other
    // events are dropped. A missing event ends the test with the number of rows so far.
    while (rows.size() < mode.alerts) {
      auto next = consumer.next_event();
      ASSERT_TRUE(next) << "after " << rows.size() << " alerts";
      if (auto* row = std::get_if<event::Row>(&*next)) rows.push_back(std::move(*row->row));
      if (auto* news = std::get_if<event::News>(&*next)) breaking_news.insert(news->news.has_breaking_news);
    }
    EXPECT_EQ(log.count("Failed to parse WebSocket message"), 0u);
    EXPECT_EQ(log.count("ERROR"), 0u);
    if (mode.alerts < 1000) continue;  // a short run need not show every variety

    std::set<model::AlertType> kinds;
    std::set<model::QualityTier> tiers;
    // A set of bool can hold two values, so size 2 below proves that the traffic had rows both
    // with and without the field.
    std::set<bool> with_country, with_bar_time, with_news;
    for (const auto& row : rows) {
      kinds.insert(row.alert_type);
      tiers.insert(row.tier);
      with_country.insert(row.country.has_value());
      with_bar_time.insert(row.bar_timestamp.has_value());
      with_news.insert(row.has_breaking_news);
    }
    EXPECT_EQ(kinds.size(), model::kAlertTypeCount);
    EXPECT_EQ(tiers.size(), 3u);
    EXPECT_EQ(with_country.size(), 2u);
    EXPECT_EQ(with_bar_time.size(), 2u);
    EXPECT_EQ(with_news.size(), 2u);
    EXPECT_EQ(breaking_news.size(), 2u);
  }
}

TEST(OrlentaFeed, RefusesAWrongApiKey) {
  LogCapture log;
  Feed feed({"--api-key", "right-key-1"});
  ConsumerRun consumer(feed.url("ws", "/alerts?api_key=wrong-key-7c1"));
  ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
  // The key is part of the upgrade request, so a wrong one is refused there with HTTP status 401
  // and the session never opens.
  EXPECT_EQ(log.count("ERROR WebSocket error: HTTP error: 401 Unauthorized\n"), 1u);
  EXPECT_EQ(log.contents().find("wrong-key-7c1"), std::string::npos);
}

TEST(OrlentaFeed, ReplaysAFileOverTlsAndClosesAfterTheCount) {
  TempDir dir;
  TestPki pki(dir);
  // Set before the consumer is created, because the consumer has to trust the certificate that the
  // feed takes from this PKI.
  ScopedEnv trust("SSL_CERT_FILE", pki.ca_cert);
  const std::string bad = R"({"type":"Status","data":{}})";
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // feed reads it.
  std::ofstream(dir.file("replay.jsonl")) << alert_message("AAPL") << "\n"
                                          << news_message("AAPL") << "\n\n"
                                          << R"({"type":"Status","data":{"connected":false}})"
                                          << "\n"
                                          << R"({"type":"Ping"})"
                                          << "\n"
                                          << bad << "\n"
                                          << alert_message("MSFT") << "\n"
                                          << alert_message("NEVER") << "\n";
  LogCapture log;
  // Alerts alone use up --count: AAPL and MSFT make two, the news, Status, Ping and bad line
  // between them are sent without counting, and NEVER is left out.
  Feed feed({"--tls-cert", pki.server_cert, "--tls-key", pki.server_key, "--replay", dir.file("replay.jsonl"),
             "--rate", "1000/s", "--count", "2", "--close-after"});
  ConsumerRun consumer(feed.url("wss", "/alerts"));

  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  std::vector<std::string> seen;
  for (;;) {
    auto next = consumer.next_event();
    ASSERT_TRUE(next);
    if (auto* row = std::get_if<event::Row>(&*next)) seen.push_back("Row " + row->row->symbol);
    if (auto* news = std::get_if<event::News>(&*next)) seen.push_back("News " + news->news.symbol);
    if (std::holds_alternative<event::Disconnected>(*next)) seen.emplace_back("Disconnected");
    // Stops at the last expected entry, the Disconnected caused by the close; Connected is not
    // recorded.
    if (seen.size() == 5) break;
  }
  // Status false, then the close after the second alert.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Row AAPL", "News AAPL", "Disconnected", "Row MSFT", "Disconnected"}));
  EXPECT_EQ(log.count("INFO Received app-level ping, sending text pong"), 1u);
  // The bad line is logged whole after a dash, and the MSFT row that came after it shows that
  // reading went on.
  EXPECT_EQ(log.lines_with(" - " + bad).size(), 1u);
  EXPECT_EQ(
      log.count(
          R"(Alert WS: received Close frame from server: Some(CloseFrame { code: Normal, reason: "feed finished" }))"),
      1u);
}

}  // namespace
}  // namespace orlenta::testing
