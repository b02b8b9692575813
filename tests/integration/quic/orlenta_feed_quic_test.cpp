// orlenta-feed quic served to the QUIC consumer: its traffic must decode and never stall, its key
// check must hold, and its replay mode and closing after the count must work.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "integration_support.hpp"
#include "quic_harness.hpp"

namespace orlenta::testing {
namespace {

namespace event = runtime::event;

// orlenta-feed quic on a free port of 127.0.0.1, with a certificate of the test PKI.
class QuicFeed {
 public:
  QuicFeed(const TestPki& pki, std::vector<std::string> options)
      : process_(command_line(pki, std::move(options))) {
    const auto line = process_.read_line();
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line || !line->starts_with(prefix)) throw std::runtime_error("orlenta-feed did not start");
    port_ = line->substr(prefix.size());
  }
  std::string url() const { return "quic://localhost:" + port_; }

 private:
  static std::vector<std::string> command_line(const TestPki& pki, std::vector<std::string> options) {
    // Port 0 lets the system pick a free port, which is why the constructor has to read the real
    // one back.
    std::vector<std::string> argv{feed_binary(), "quic",          "--listen",  "127.0.0.1:0",
                                  "--tls-cert",  pki.server_cert, "--tls-key", pki.server_key};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  ChildProcess process_;
  std::string port_;
};

class OrlentaFeedQuic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new TestPki(*dir_);
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation, because the PKI was built in that directory.
    delete pki_;
    delete dir_;
  }
  // Each test runs with SSL_CERT_FILE naming the test CA; without it the consumer would refuse the
  // feed's certificate and no session would start.
  void SetUp() override { trust_.emplace("SSL_CERT_FILE", pki_->ca_cert); }
  void TearDown() override { trust_.reset(); }
  static TempDir* dir_;
  static TestPki* pki_;
  std::optional<ScopedEnv> trust_;
};
TempDir* OrlentaFeedQuic::dir_ = nullptr;
TestPki* OrlentaFeedQuic::pki_ = nullptr;

// Far more alerts than streams the consumer allows at once: credit must keep coming back.
TEST_F(OrlentaFeedQuic, SyntheticTrafficDecodesAndNeverStalls) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::size_t alerts;
  };
  for (const Case& mode :
       {Case{"pre-rendered, as fast as possible", {"--max", "--count", "20000"}, 20000},
        Case{"rendered as sent, at a steady rate", {"--rate", "400/s", "--count", "60"}, 60}}) {
    SCOPED_TRACE(mode.name);
    LogCapture log;
    std::vector<std::string> options = mode.options;
    options.insert(options.end(), {"--api-key", "feed-key-1"});
    QuicFeed feed(*pki_, options);
    QuicConsumerRun consumer(feed.url(), "feed-key-1");

    std::vector<model::AlertRow> rows;
    // Only Row events count towards the target; other events are taken and dropped. If no event
    // comes, the assertion ends the test and tells how many alerts had arrived, which shows where
    // the traffic stalled.
    while (rows.size() < mode.alerts) {
      auto next = consumer.next_event();
      ASSERT_TRUE(next) << "after " << rows.size() << " alerts";
      if (auto* row = std::get_if<event::Row>(&*next)) rows.push_back(std::move(*row->row));
    }
    EXPECT_EQ(log.count("QUIC alert: failed to parse message"), 0u);
    EXPECT_EQ(log.count("ERROR"), 0u);
    // The 60-alert run ends here, as so few alerts need not contain every kind; the 20000-alert
    // run goes on to require all kAlertTypeCount of them.
    if (mode.alerts < 1000) continue;
    std::set<model::AlertType> kinds;
    for (const auto& row : rows) kinds.insert(row.alert_type);
    EXPECT_EQ(kinds.size(), model::kAlertTypeCount);
  }
}

TEST_F(OrlentaFeedQuic, RefusesAWrongApiKey) {
  LogCapture log;
  QuicFeed feed(*pki_, {"--api-key", "right-key-1"});
  QuicConsumerRun consumer(feed.url(), "wrong-key-7c1");
  ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
  // The server's JSON answer is part of the logged line, and the final line feed in the pattern
  // makes sure nothing follows it.
  EXPECT_EQ(
      log.count(R"(ERROR QUIC alert error: QUIC auth failed: {"status":"error","message":"invalid api key"})"
                "\n"),
      1u);
  EXPECT_EQ(log.contents().find("wrong-key-7c1"), std::string::npos);
}

TEST_F(OrlentaFeedQuic, ReplaysAFileAndClosesAfterTheCount) {
  TempDir dir;
  // Valid JSON, but a Status without its connected field, so decoding fails and the consumer logs
  // the text and reads on.
  const std::string bad = R"({"type":"Status","data":{}})";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the feed opens it.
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
  // --count 2 counts alerts alone: AAPL and MSFT use it up, the lines between them do not, and
  // NEVER is not sent.
  QuicFeed feed(*pki_,
                {"--replay", dir.file("replay.jsonl"), "--rate", "1000/s", "--count", "2", "--close-after"});
  QuicConsumerRun consumer(feed.url());

  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  std::vector<std::string> seen;
  while (seen.size() < 5) {
    auto next = consumer.next_event();
    ASSERT_TRUE(next);
    if (auto* row = std::get_if<event::Row>(&*next)) seen.push_back("Row " + row->row->symbol);
    if (auto* news = std::get_if<event::News>(&*next)) seen.push_back("News " + news->news.symbol);
    if (std::holds_alternative<event::Disconnected>(*next)) seen.emplace_back("Disconnected");
  }
  // Status false, then the close after the second alert.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Row AAPL", "News AAPL", "Disconnected", "Row MSFT", "Disconnected"}));
  EXPECT_EQ(log.lines_with(" - " + bad).size(), 1u);
  const std::string closed = "closed by the server: application error 0 (feed finished)";
  // One close gives two ERROR lines, the first from accepting streams and the second from the
  // session that fails because of it.
  EXPECT_EQ(log.count("ERROR QUIC alert: uni stream accept error: " + closed + "\n"), 1u) << log.contents();
  EXPECT_EQ(log.count("ERROR QUIC alert error: QUIC uni stream error: " + closed + "\n"), 1u);
}

}  // namespace
}  // namespace orlenta::testing
