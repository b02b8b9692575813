// The WebSocket consumer against real servers on loopback: the Python peer (python3-websockets),
// plain listening sockets that never answer, and TLS with a test CA.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <thread>

#include "orlenta/runtime/events.hpp"
#include "ws_harness.hpp"

namespace orlenta::testing {
namespace {

namespace json = boost::json;
namespace event = runtime::event;

// Whole log lines, as the log writes them after the time stamp.
std::string info(const std::string& text) {
  return "INFO " + text + "\n";
}
std::string error(const std::string& text) {
  return "ERROR " + text + "\n";
}

bool any_disconnected(const std::vector<runtime::ConsumerEvent>& events) {
  for (const auto& event : events) {
    if (std::holds_alternative<event::Disconnected>(event)) return true;
  }
  return false;
}

json::object send(const std::string& text) {
  return {{"cmd", "send"}, {"text", text}};
}

TEST(WebSocketConsumer, DeliversMessagesAnswersPingsAndClosesOnShutdown) {
  LogCapture log;
  PythonWsPeer peer;
  const std::string key = "SECRET-KEY-9f3a";
  ConsumerRun consumer(peer.url("/alerts?feed=all&api_key=" + key));

  const auto connection = peer.command({{"cmd", "wait_connection"}});
  ASSERT_EQ(field(connection, "event"), "connection");
  EXPECT_EQ(field(connection, "path"), "/alerts?feed=all&api_key=" + key);  // the key does reach the server
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  EXPECT_TRUE(
      log.wait_for(info("WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)")));
  EXPECT_EQ(log.count(info("Connecting to WebSocket: " + peer.url("/alerts?feed=all"))), 1u);

  // Messages become events in arrival order; Status false reports Disconnected and reading goes on;
  // an undecodable text is logged whole and skipped; a binary message is ignored.
  const std::string bad = R"({"type":"Alert","data":{"symbol":"BROKEN"}} trailing)";
  for (const auto& text : {alert_message("SOFI"), news_message("SOFI"),
                           std::string(R"({"type":"Status","data":{"connected":false}})"), bad}) {
    ASSERT_EQ(peer.event_of(send(text)), "sent");
  }
  ASSERT_EQ(peer.event_of({{"cmd", "send_binary"}, {"hex", "00ff10"}}), "sent");
  ASSERT_EQ(peer.event_of(send(alert_message("PLTR"))), "sent");
  ASSERT_EQ(peer.event_of(send(R"({"type":"Status","data":{"connected":true}})")), "sent");

  auto row = consumer.next_event();
  ASSERT_TRUE(row && std::holds_alternative<event::Row>(*row));
  EXPECT_EQ(std::get<event::Row>(*row).row->symbol, "SOFI");
  auto news = consumer.next_event();
  ASSERT_TRUE(news && std::holds_alternative<event::News>(*news));
  EXPECT_EQ(std::get<event::News>(*news).news.symbol, "SOFI");
  auto status_false = consumer.next_event();
  ASSERT_TRUE(status_false && std::holds_alternative<event::Disconnected>(*status_false));
  auto next_row = consumer.next_event();
  ASSERT_TRUE(next_row && std::holds_alternative<event::Row>(*next_row));
  EXPECT_EQ(std::get<event::Row>(*next_row).row->symbol, "PLTR");
  auto status_true = consumer.next_event();
  ASSERT_TRUE(status_true && std::holds_alternative<event::Connected>(*status_true));
  const auto warnings = log.lines_with("WARN Failed to parse WebSocket message: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with(" - " + bad)) << warnings[0];

  // A protocol ping is answered by exactly one pong with its payload, and an app-level Ping by a
  // text Pong. The text pong leaves after the protocol pong, so once it is here every pong is too.
  EXPECT_EQ(peer.event_of({{"cmd", "ping"}, {"hex", "6f726c656e7461"}}), "pong");
  ASSERT_EQ(peer.event_of(send(R"({"type":"Ping"})")), "sent");
  const auto reply = peer.command({{"cmd", "receive"}});
  ASSERT_EQ(field(reply, "event"), "received");
  EXPECT_EQ(field(reply, "text"), R"({"type":"Pong"})");
  const auto pongs = peer.command({{"cmd", "pongs"}});
  EXPECT_EQ(field(pongs, "payloads"), R"(["6f726c656e7461"])");
  EXPECT_EQ(log.count(info("Received WS ping, sending WS pong")), 1u);
  EXPECT_EQ(log.count(info("Received app-level ping, sending text pong")), 1u);

  // Shutdown while connected: a close frame with an empty payload, and no Disconnected.
  peer.start({{"cmd", "wait_client_close"}});
  consumer.shutdown();
  const auto closed = peer.answer();
  ASSERT_EQ(field(closed, "event"), "client_closed");
  EXPECT_EQ(field(closed, "close_frame"), "");
  ASSERT_TRUE(consumer.wait_finished());
  EXPECT_FALSE(any_disconnected(consumer.drain()));
  EXPECT_EQ(log.count(info("Shutdown signal received, closing WebSocket")), 1u);
  EXPECT_EQ(log.count("ERROR"), 0u);
  EXPECT_EQ(log.contents().find(key), std::string::npos);
}

// How a server can end a session, and what the consumer logs for it before it reconnects.
struct SessionEnding {
  const char* name;
  json::object command;
  std::string close_line;                // empty: no close frame is received
  std::vector<std::string> error_lines;  // one of these
};

// A hostile server's 100 MB message is refused at the 1,000,000-byte read limit: the session ends
// with an error and the consumer connects again, holding no more than the limit in memory.
TEST(WebSocketConsumer, AMessageOverTheReadLimitEndsTheSessionNotTheProgram) {
  LogCapture log;
  PythonWsPeer peer;
  ConsumerRun consumer(peer.url());
  ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  peer.command({{"cmd", "send_huge"}, {"megabytes", 100}});
  EXPECT_TRUE(consumer.next_event_of<event::Disconnected>());
  EXPECT_EQ(
      log.count("ERROR WebSocket error: WebSocket receive error: message too big (more than 1000000 bytes)"),
      1U)
      << log.contents();
  consumer.shutdown();
  ASSERT_TRUE(consumer.wait_finished());
}

TEST(WebSocketConsumer, ReconnectsFiveSecondsAfterTheServerEndsTheSession) {
  const std::vector<SessionEnding> endings{
      {"close frame with a code and reason",
       {{"cmd", "close"}, {"code", 1000}, {"reason", "bye"}},
       R"(Alert WS: received Close frame from server: Some(CloseFrame { code: Normal, reason: "bye" }))",
       {"WebSocket error: Connection closed by server"}},
      {"close frame without a code",
       {{"cmd", "close"}},
       "Alert WS: received Close frame from server: None",
       {"WebSocket error: Connection closed by server"}},
      {"connection dropped without a close frame",
       {{"cmd", "drop"}},
       "",
       {"WebSocket error: WebSocket stream ended", "WebSocket error: WebSocket receive error: "}},
  };
  LogCapture log;
  PythonWsPeer peer;
  ConsumerRun consumer(peer.url());
  std::size_t round = 0;
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    ++round;
    ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
    ASSERT_TRUE(consumer.next_event_of<event::Connected>());
    const auto errors_of_this_kind = [&] {
      return std::accumulate(
          ending.error_lines.begin(), ending.error_lines.end(), std::size_t{0},
          [&](std::size_t sum, const std::string& line) { return sum + log.count("ERROR " + line); });
    };
    const std::size_t errors_before = errors_of_this_kind();
    const auto answer = peer.command(ending.command);
    ASSERT_NE(field(answer, "event"), "timeout");
    ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
    if (!ending.close_line.empty()) {
      EXPECT_EQ(log.count(info(ending.close_line)), 1u);
    }
    EXPECT_EQ(errors_of_this_kind(), errors_before + 1);
    EXPECT_TRUE(log.wait_for(info("Reconnecting to WebSocket..."), round));
  }
  ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
  EXPECT_EQ(log.count("ERROR "), endings.size());
}

TEST(WebSocketConsumer, RetriesAServerThatIsDownAtStart) {
  LogCapture log;
  PythonWsPeer peer({"--deferred"});  // the port is bound but refuses connections until "listen"
  ConsumerRun consumer(peer.url());
  ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
  EXPECT_EQ(log.count(error("WebSocket error: Connection refused")), 1u);
  ASSERT_EQ(peer.event_of({{"cmd", "listen"}}), "listening");
  ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  EXPECT_EQ(log.count(info("Reconnecting to WebSocket...")), 1u);
}

TEST(WebSocketConsumer, ShutdownDuringTheReconnectPauseEndsAtOnce) {
  LogCapture log;
  PythonWsPeer peer({"--deferred"});
  ConsumerRun consumer(peer.url());
  ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
  consumer.shutdown();
  ASSERT_TRUE(consumer.wait_finished());
  EXPECT_EQ(log.count("Reconnecting to WebSocket..."), 0u);
  EXPECT_EQ(log.count("Shutdown requested, stopping WebSocket consumer"), 0u);
}

// A listening socket on 127.0.0.1 that nobody serves.
class SilentListener {
 public:
  explicit SilentListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    for (const int fd : accepted_) ::close(fd);
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  unsigned short port() const { return port_; }

  // Fills the accept queue with a connection of our own, so that further connects hang in SYN-SENT.
  void fill_accept_queue() {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot fill the accept queue");
    }
  }

  // Accepts one connection and waits until its first bytes (an HTTP request, a TLS client hello)
  // have arrived; they are never answered.
  bool accept_and_wait_for_bytes() {
    pollfd wanted{fd_, POLLIN, 0};
    if (::poll(&wanted, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) return false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    pollfd bytes{fd, POLLIN, 0};
    return ::poll(&bytes, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
  }

 private:
  int fd_;
  int filler_ = -1;
  unsigned short port_ = 0;
  std::vector<int> accepted_;
};

// A quit must not wait for a connect that hangs: the consumer ends without an error and without
// Disconnected, long before the system would give up on the attempt.
TEST(WebSocketConsumer, ShutdownAbandonsAConnectThatHangs) {
  enum class Stage { tcp_connect, http_upgrade, tls_handshake };
  struct Case {
    const char* name;
    Stage stage;
  };
  for (const Case& hang : {Case{"TCP connect to a full accept queue", Stage::tcp_connect},
                           Case{"HTTP upgrade never answered", Stage::http_upgrade},
                           Case{"TLS handshake never answered", Stage::tls_handshake}}) {
    SCOPED_TRACE(hang.name);
    LogCapture log;
    SilentListener listener(0);
    if (hang.stage == Stage::tcp_connect) listener.fill_accept_queue();
    const std::string scheme = hang.stage == Stage::tls_handshake ? "wss" : "ws";
    ConsumerRun consumer(scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/alerts");
    if (hang.stage == Stage::tcp_connect) {
      ASSERT_TRUE(log.wait_for("Connecting to WebSocket: "));
      std::this_thread::sleep_for(200ms);  // lets the connect attempt start
    } else {
      ASSERT_TRUE(listener.accept_and_wait_for_bytes());
    }
    consumer.shutdown();
    ASSERT_TRUE(consumer.wait_finished());
    EXPECT_FALSE(any_disconnected(consumer.drain()));
    EXPECT_EQ(log.count("ERROR"), 0u);
  }
}

// A server that takes the connection and then says nothing is a fault no real peer shows on demand,
// hence the fake. Connect, TLS handshake and upgrade share one time limit (shortened here); when it
// runs out the session fails like any connect failure: logged, Disconnected, and a retry later.
TEST(WebSocketConsumer, SilentServerFakeTimesOutTheConnectAndIsRetried) {
  enum class Stage { tcp_connect, http_upgrade, tls_handshake };
  struct Case {
    const char* name;
    Stage stage;
  };
  for (const Case& hang : {Case{"TCP connect to a full accept queue", Stage::tcp_connect},
                           Case{"HTTP upgrade never answered", Stage::http_upgrade},
                           Case{"TLS handshake never answered", Stage::tls_handshake}}) {
    SCOPED_TRACE(hang.name);
    LogCapture log;
    SilentListener listener(0);
    if (hang.stage == Stage::tcp_connect) listener.fill_accept_queue();
    const std::string scheme = hang.stage == Stage::tls_handshake ? "wss" : "ws";
    ConsumerRun consumer(scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/alerts", 400ms);
    if (hang.stage != Stage::tcp_connect) {
      ASSERT_TRUE(listener.accept_and_wait_for_bytes());
    }
    EXPECT_TRUE(consumer.next_event_of<event::Disconnected>());
    EXPECT_EQ(log.lines_with("ERROR").size(), 1U);
    EXPECT_EQ(
        log.count("WebSocket error: Connect timed out after 400 ms (TCP connect, TLS handshake and upgrade)"),
        1U);
    consumer.shutdown();
    ASSERT_TRUE(consumer.wait_finished());
  }
}

class WebSocketConsumerTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new TestPki(*dir_);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static TempDir* dir_;
  static TestPki* pki_;
};
TempDir* WebSocketConsumerTls::dir_ = nullptr;
TestPki* WebSocketConsumerTls::pki_ = nullptr;

TEST_F(WebSocketConsumerTls, AcceptsATrustedServerByNameAndByAddress) {
  ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    LogCapture log;
    PythonWsPeer peer({"--tls-cert", pki_->server_cert, "--tls-key", pki_->server_key});
    ConsumerRun consumer("wss://" + host + ":" + std::to_string(peer.port()) + "/alerts");
    ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
    ASSERT_EQ(peer.event_of(send(alert_message("IONQ"))), "sent");
    const auto row = consumer.next_event_of<event::Row>();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->row->symbol, "IONQ");
    peer.start({{"cmd", "wait_client_close"}});
    consumer.shutdown();
    EXPECT_EQ(field(peer.answer(), "close_frame"), "");
    ASSERT_TRUE(consumer.wait_finished());
  }
}

TEST_F(WebSocketConsumerTls, RefusesAWrongNameOrAnUntrustedCaAndRetries) {
  struct Case {
    const char* name;
    std::string cert, key, host, trusted_ca, reason;
  };
  const std::vector<Case> cases{
      {"certificate for another host name", pki_->other_cert, pki_->other_key, "localhost", pki_->ca_cert,
       "hostname mismatch"},
      {"certificate for another address", pki_->other_cert, pki_->other_key, "127.0.0.1", pki_->ca_cert,
       "IP address mismatch"},
      {"certificate of an untrusted CA", pki_->server_cert, pki_->server_key, "localhost", pki_->foreign_ca,
       "unable to get local issuer certificate"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& refused = cases[i];
    SCOPED_TRACE(refused.name);
    ScopedEnv trust("SSL_CERT_FILE", refused.trusted_ca);
    LogCapture log;
    PythonWsPeer peer({"--tls-cert", refused.cert, "--tls-key", refused.key});
    ConsumerRun consumer("wss://" + refused.host + ":" + std::to_string(peer.port()) + "/alerts");
    ASSERT_TRUE(consumer.next_event_of<event::Disconnected>());
    const std::string line = "ERROR WebSocket error: TLS handshake failed: ";
    EXPECT_EQ(log.count(line), 1u);
    EXPECT_NE(log.contents().find(refused.reason), std::string::npos) << log.contents();
    if (i + 1 == cases.size()) {  // one case is enough to see the retry (it takes 5 seconds)
      EXPECT_TRUE(log.wait_for(line, 2));
      EXPECT_EQ(log.count(info("Reconnecting to WebSocket...")), 1u);
    }
  }
}

}  // namespace
}  // namespace orlenta::testing
