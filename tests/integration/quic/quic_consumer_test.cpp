// The QUIC consumer against real servers on loopback: the npm QUIC peer (tests/peers/quic, on
// @matrixai/quic, which nobody here wrote) and UDP ports where nobody answers.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>

#include "integration_support.hpp"
#include "quic_harness.hpp"

namespace orlenta::testing {
namespace {

namespace json = boost::json;
namespace event = runtime::event;

// Adds the level and the closing line feed, so that a count matches lines that end right after the
// text and not longer ones that begin the same way.
std::string info(const std::string& text) {
  return "INFO " + text + "\n";
}
std::string error(const std::string& text) {
  return "ERROR " + text + "\n";
}

// Short transport timers, so that a vanished server is noticed in a moment.
constexpr quic::Timeouts kQuickTimeouts{.handshake = 2s, .idle = 1s, .keep_alive = 300ms};

// tests/peers/quic/server.mjs: driven by one JSON command per line (see the script for the commands).
class QuicPeer {
 public:
  // Blocks until the script prints its first line, a JSON object whose "port" is the one it
  // listens on. Without a line the constructor throws, so later code can rely on port_.
  QuicPeer(const TestPki& pki, std::vector<std::string> options = {}, bool other_certificate = false)
      : process_(command_line(pki, std::move(options), other_certificate)) {
    const auto line = process_.read_line();
    if (!line) throw std::runtime_error("the QUIC peer did not start");
    port_ = static_cast<unsigned short>(json::parse(*line).as_object().at("port").as_int64());
  }
  unsigned short port() const { return port_; }
  std::string url(const std::string& host = "localhost") const {
    return "quic://" + host + ":" + std::to_string(port_);
  }
  // One line is written and one read back, so answers pair with commands by order alone.
  json::object command(const json::object& command) {
    process_.write_line(json::serialize(command));
    const auto line = process_.read_line(kPatience + 5s);
    // A missing answer becomes an ordinary event, so the caller's comparison fails with readable
    // text instead of an exception.
    if (!line) return {{"event", "no answer"}};
    return json::parse(*line).as_object();
  }
  std::string event_of(const json::object& command) {
    return std::string(this->command(command).at("event").as_string());
  }
  std::string send(const std::string& text) { return event_of({{"cmd", "send"}, {"text", text}}); }
  // The control lines received after the authentication line, once there are `count` of them.
  json::array lines(std::size_t count) {
    // Polls, as a control line may still be on its way when the first answer comes. At the
    // deadline it returns what there is, so the caller's comparison shows the difference. More
    // than count lines are returned too, which lets an exact comparison catch a surplus pong.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      auto answer = command({{"cmd", "lines"}});
      auto lines = answer.at("lines").as_array();
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(10ms);
    }
  }
  // SIGKILL ends the peer without a QUIC close, while SIGSTOP freezes it with its socket still
  // open. A frozen peer cannot answer command().
  void signal(int number) { process_.signal(number); }

 private:
  static std::vector<std::string> command_line(const TestPki& pki, std::vector<std::string> options,
                                               bool other_certificate) {
    // Certificate and key are switched together, since a key has to belong to its certificate.
    std::vector<std::string> argv{"/usr/bin/node", source_dir() + "/tests/peers/quic/server.mjs",
                                  "--tls-cert",    other_certificate ? pki.other_cert : pki.server_cert,
                                  "--tls-key",     other_certificate ? pki.other_key : pki.server_key};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  ChildProcess process_;
  unsigned short port_ = 0;
};

bool any_disconnected(const std::vector<runtime::ConsumerEvent>& events) {
  for (const auto& event : events) {
    if (std::holds_alternative<event::Disconnected>(event)) return true;
  }
  return false;
}

// Takes a string_view so that zero bytes inside the text are encoded too. Byte 0xc3 splits into 12
// and 3 and gives "c3".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[(static_cast<unsigned char>(c) >> 4) & 0xf];
    out += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

// A UDP port on loopback that nobody uses: datagrams to it draw "port unreachable".
unsigned short free_udp_port() {
  boost::asio::io_context io;
  // Port 0 makes the system choose; the socket closes on return, which leaves nobody listening on
  // the number handed out.
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return socket.local_endpoint().port();
}

class QuicConsumerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new TestPki(*dir_);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  // The default trust for each test. FailuresAreLoggedAndReported replaces it per case with a
  // ScopedEnv of its own.
  void SetUp() override { trust_.emplace("SSL_CERT_FILE", pki_->ca_cert); }
  void TearDown() override { trust_.reset(); }
  static TempDir* dir_;
  static TestPki* pki_;
  std::optional<ScopedEnv> trust_;
};
TempDir* QuicConsumerTest::dir_ = nullptr;
TestPki* QuicConsumerTest::pki_ = nullptr;

TEST_F(QuicConsumerTest, DeliversAlertsAnswersPingsDropsBadStreamsAndClosesOnShutdown) {
  LogCapture log;
  const std::string key = "SECRET-KEY-9f3a";
  QuicPeer peer(*pki_, {"--api-key", key});
  QuicConsumerRun consumer(peer.url(), key);

  const auto connection = peer.command({{"cmd", "wait_connection"}});
  ASSERT_EQ(field(connection, "event"), "connection");
  EXPECT_EQ(field(connection, "auth"), R"({"action":"auth","api_key":"SECRET-KEY-9f3a"})");
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  EXPECT_EQ(log.count(info("QUIC alerts: connected to 127.0.0.1:" + std::to_string(peer.port()))), 1u);
  EXPECT_EQ(log.count(info("QUIC alerts: authenticated")), 1u);

  ASSERT_EQ(peer.send(alert_message("SOFI")), "sent");
  const auto row = consumer.next_event();
  ASSERT_TRUE(row && std::holds_alternative<event::Row>(*row));
  EXPECT_EQ(std::get<event::Row>(*row).row->symbol, "SOFI");

  // A Ping is answered with one pong line and no event.
  ASSERT_EQ(peer.send(R"({"type":"Ping"})"), "sent");
  // Each control line is itself JSON text inside a JSON array, hence the escaped quotes. The exact
  // match also rules out a second pong so far.
  EXPECT_EQ(json::serialize(peer.lines(1)), R"(["{\"action\":\"pong\"}"])");

  // A stream that ends inside its length, one longer than the limit, an empty one: each dropped,
  // and the connection stays.
  for (const std::string& bytes : {std::string("\x00\x00", 2), std::string("\x00\x0f\x42\x41x", 5),
                                   std::string("\x00\x00\x00\x00", 4)}) {
    // The strings carry explicit sizes because they contain zero bytes. A stream starts with a
    // 4-byte big-endian length: two bytes end inside it, 00 0f 42 41 is 1,000,001 and one over the
    // limit, and four zeros announce an empty payload.
    ASSERT_EQ(peer.event_of({{"cmd", "send_raw"}, {"hex", hex(bytes)}}), "sent");
  }
  // News that arrives after the three bad streams proves that the connection outlived them, and as
  // the next event it shows that none of them produced one.
  ASSERT_EQ(peer.send(news_message("IONQ")), "sent");
  const auto news = consumer.next_event();
  ASSERT_TRUE(news && std::holds_alternative<event::News>(*news)) << news->index();
  EXPECT_EQ(log.count("WARN QUIC alert: payload too large: 1000001 bytes\n"), 1u);
  EXPECT_EQ(log.lines_with("WARN QUIC alert: failed to parse message: ").size(), 1u);

  // A quit while an alert stream is still coming: no wait for it; the connection closes with
  // code 0 and "shutdown", and no Disconnected.
  ASSERT_EQ(peer.event_of({{"cmd", "send_partial"}, {"hex", "0000ffff7b"}}), "sent");
  consumer.shutdown();
  const auto closed = peer.command({{"cmd", "wait_close"}});
  ASSERT_EQ(field(closed, "event"), "closed");
  EXPECT_EQ(field(closed, "code"), "0");
  EXPECT_EQ(field(closed, "reason"), "shutdown");
  ASSERT_TRUE(consumer.wait_finished());
  EXPECT_FALSE(any_disconnected(consumer.drain()));
  EXPECT_EQ(log.count(info("QUIC alerts: shutdown signal")), 1u);
  EXPECT_EQ(json::serialize(peer.lines(1)), R"(["{\"action\":\"pong\"}"])");
  EXPECT_EQ(log.count("ERROR"), 0u);
  EXPECT_EQ(log.contents().find(key), std::string::npos);
}

// The one test that waits out the 5-second pause: a refused key is logged, Disconnected is reported,
// and the consumer tries again.
TEST_F(QuicConsumerTest, ARefusedKeyIsLoggedAndRetriedFiveSecondsLater) {
  LogCapture log;
  QuicPeer peer(*pki_, {"--api-key", "the-right-key"});
  QuicConsumerRun consumer(peer.url(), "a-wrong-key");
  ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
  ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
  EXPECT_EQ(
      log.count(error(R"(QUIC alert error: QUIC auth failed: {"status":"error","message":"unauthorized"})")),
      1u);
  // A second connection means a new attempt, so the pause has passed and the reconnect line must
  // be in the log.
  ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
  EXPECT_EQ(log.count(info("Reconnecting to QUIC alerts...")), 1u);
  ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
  EXPECT_EQ(log.count("a-wrong-key"), 0u);
}

// Each way a session can fail is logged once and reported as Disconnected (the retry after it is the
// one seen above).
TEST_F(QuicConsumerTest, FailuresAreLoggedAndReported) {
  struct Case {
    const char* name;
    std::vector<std::string> peer_options;
    bool other_certificate = false;
    std::string trusted;
    std::string expected;  // a part of the ERROR line
  };
  // The 4097 bytes before the line feed are one over the limit. In the UTF-8 case the quoted "ok"
  // and a space fill indexes 0 to 4, so c3, which opens a two-byte sequence, stands at 5, and a
  // line feed follows where a continuation byte belongs. The last case sends the quoted "ok" with
  // no line feed and then ends the stream.
  const std::vector<Case> cases{
      {"another application protocol",
       {"--alpn", "other-protocol"},
       false,
       pki_->ca_cert,
       "QUIC alert error: closed by the server: TLS alert 120 (No supported application protocol could be "
       "negotiated)"},
      {"an untrusted CA",
       {},
       false,
       pki_->foreign_ca,
       "QUIC alert error: TLS handshake failed: certificate refused: The certificate is NOT trusted. The "
       "certificate issuer is unknown."},
      {"a certificate for another name",
       {},
       true,
       pki_->ca_cert,
       "QUIC alert error: TLS handshake failed: certificate refused: The certificate is NOT trusted. The "
       "name in the certificate does not match the expected."},
      {"a response line one byte too long",
       {"--answer-hex", hex(std::string(4097, 'x') + "\n")},
       false,
       pki_->ca_cert,
       "QUIC alert error: Response too large"},
      {"a response line that is not UTF-8",
       {"--answer-hex", hex("\"ok\" \xc3\n")},
       false,
       pki_->ca_cert,
       "QUIC alert error: incomplete utf-8 byte sequence from index 5"},
      {"a control stream that ends before the line feed",
       {"--answer-hex", hex("\"ok\""), "--close-control"},
       false,
       pki_->ca_cert,
       "QUIC alert error: read_line failed: the server finished the control stream before a line feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Declared before the consumer, so it is in force when the consumer starts and is undone after
    // the consumer is gone.
    ScopedEnv trust("SSL_CERT_FILE", c.trusted);
    QuicPeer peer(*pki_, c.peer_options, c.other_certificate);
    QuicConsumerRun consumer(peer.url());
    ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
    const auto errors = log.lines_with("ERROR");
    ASSERT_EQ(errors.size(), 1u) << log.contents();
    EXPECT_NE(errors[0].find(c.expected), std::string::npos) << errors[0];
  }
}

TEST_F(QuicConsumerTest, AServerThatIsDownOrGoesAwayIsNoticed) {
  {
    SCOPED_TRACE("nobody on the port");
    LogCapture log;
    // A datagram to the unused port draws an ICMP error, which the socket reports as a refused
    // connection, so the attempt ends with that error and not with the handshake time-out.
    QuicConsumerRun consumer("quic://127.0.0.1:" + std::to_string(free_udp_port()), std::nullopt,
                             kQuickTimeouts);
    ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
    EXPECT_EQ(log.count(error("QUIC alert error: Connection refused")), 1u) << log.contents();
  }
  {
    SCOPED_TRACE("server killed");
    LogCapture log;
    QuicPeer peer(*pki_);
    QuicConsumerRun consumer(peer.url(), std::nullopt, kQuickTimeouts);
    ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
    ASSERT_TRUE(consumer.next_event_of<event::Connected>());
    // The system closes the dead process's socket, so the next datagram sent there, such as a
    // keep-alive, is refused. That is why the error is a refused connection and not a time-out.
    peer.signal(SIGKILL);
    ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
    EXPECT_EQ(log.count(error("QUIC alert: uni stream accept error: Connection refused")), 1u)
        << log.contents();
    EXPECT_EQ(log.count(error("QUIC alert error: QUIC uni stream error: Connection refused")), 1u);
  }
  {
    SCOPED_TRACE("server frozen: only the idle time-out tells");
    LogCapture log;
    QuicPeer peer(*pki_);
    QuicConsumerRun consumer(peer.url(), std::nullopt, kQuickTimeouts);
    ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
    ASSERT_TRUE(consumer.next_event_of<event::Connected>());
    // The frozen process keeps its socket, so the system still takes the datagrams and refuses
    // none. Only the 1 s without an answer ends the session.
    peer.signal(SIGSTOP);
    ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
    EXPECT_EQ(
        log.count(error("QUIC alert error: QUIC uni stream error: timed out: nothing heard from the server "
                        "for 1 s")),
        1u)
        << log.contents();
  }
  {
    SCOPED_TRACE("server frozen before the handshake");
    LogCapture log;
    QuicPeer peer(*pki_);
    // Frozen after its port is known but before the consumer starts, so the first handshake
    // datagram goes unanswered until the 2 s limit.
    peer.signal(SIGSTOP);
    QuicConsumerRun consumer(peer.url(), std::nullopt, kQuickTimeouts);
    ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
    EXPECT_EQ(log.count(error("QUIC alert error: handshake timed out after 2 s")), 1u) << log.contents();
  }
}

// A quit is honoured at once whatever the consumer waits for, and says nothing it should not.
TEST_F(QuicConsumerTest, AQuitEndsTheConsumerInEveryState) {
  {
    SCOPED_TRACE("handshaking with a frozen server");
    LogCapture log;
    QuicPeer peer(*pki_);
    peer.signal(SIGSTOP);
    QuicConsumerRun consumer(peer.url());
    std::this_thread::sleep_for(200ms);  // lets the handshake start
    consumer.shutdown();
    ASSERT_TRUE(consumer.wait_finished());
    EXPECT_FALSE(any_disconnected(consumer.drain()));
    // No connection was made, so neither a connected line nor the shutdown line may appear.
    EXPECT_EQ(log.contents(), "");
  }
  {
    SCOPED_TRACE("authenticating with a server that never answers");
    LogCapture log;
    QuicPeer peer(*pki_, {"--silent-auth"});
    QuicConsumerRun consumer(peer.url());
    ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
    consumer.shutdown();
    const auto closed = peer.command({{"cmd", "wait_close"}});
    EXPECT_EQ(field(closed, "reason"), "shutdown");
    ASSERT_TRUE(consumer.wait_finished());
    EXPECT_FALSE(any_disconnected(consumer.drain()));
    EXPECT_EQ(log.count(info("QUIC alerts: shutdown signal")), 1u);
  }
  {
    SCOPED_TRACE("waiting to reconnect");
    LogCapture log;
    QuicConsumerRun consumer("quic://127.0.0.1:" + std::to_string(free_udp_port()));
    ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
    // Disconnected has arrived, so the consumer is in its pause; the shutdown has to end that
    // pause without another attempt.
    consumer.shutdown();
    ASSERT_TRUE(consumer.wait_finished());
    EXPECT_EQ(log.count("Reconnecting to QUIC alerts..."), 0u);
  }
}

// The local endpoint takes the server address's family: an IPv6 server is reached too.
TEST_F(QuicConsumerTest, ReachesAnIpv6Server) {
  LogCapture log;
  QuicPeer peer(*pki_, {"--host", "::1"});
  // The brackets keep the colons of the address apart from the one before the port, and the log
  // line uses the same form.
  QuicConsumerRun consumer("quic://[::1]:" + std::to_string(peer.port()));
  ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  EXPECT_EQ(log.count(info("QUIC alerts: connected to [::1]:" + std::to_string(peer.port()))), 1u);
  ASSERT_EQ(peer.send(alert_message("RIVN")), "sent");
  const auto row = consumer.next_event_of<event::Row>();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->row->symbol, "RIVN");
}

}  // namespace
}  // namespace orlenta::testing
