// The QUIC session state machine against the local feed's server side, in memory: real QUIC
// datagrams between two ngtcp2 connections, carried by the test, and a clock of the test's own. So
// the timers (handshake, idle, keep-alive) and the quit are checked without waiting.

#include "orlenta/quic/quic_session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "integration_support.hpp"
#include "quic_feed_server.hpp"

namespace orlenta::quic {
namespace {

using namespace std::chrono_literals;
using feed::quic::ServerConnection;
using feed::quic::ServerSettings;
namespace ip = boost::asio::ip;

// The certificates are made once for the whole suite and only read afterwards, so the tests share
// them through static pointers. What differs from test to test (trust file, server name, key) is
// set in the test itself.
class QuicSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    pki_ = new testing::TestPki(*dir_);
  }
  static void TearDownTestSuite() {
    // pki_ was built on *dir_, so it goes first, while the directory object still exists.
    delete pki_;
    delete dir_;
  }
  static testing::TempDir* dir_;
  static testing::TestPki* pki_;
};
testing::TempDir* QuicSessionTest::dir_ = nullptr;
testing::TestPki* QuicSessionTest::pki_ = nullptr;

// The text of the session's failure, once it has ended with one.
std::optional<std::string> failure_text(const Session& session) {
  if (!session.failure()) return std::nullopt;
  return session.failure()->text;
}

// A client session and the feed's server connection, joined by the test.
class Link {
 public:
  // A test names just the fields it changes. Designated initializers must follow the order of
  // declaration, so moving a field here can stop a test from compiling.
  struct Options {
    std::string server_name = "localhost";
    // Without a value the client still sends an auth line, with an empty api_key.
    std::optional<std::string> api_key = "KEY";
    std::string server_key = "";  // what the server accepts; empty: any
    std::string server_alpn = std::string(kAlpn);
    bool other_certificate = false;  // the server presents the certificate for other.example
    bool answers_auth = true;
    bool reads_control_stream = true;
  };

  Link(const testing::TestPki& pki, const Options& options) {
    auto credentials =
        feed::quic::server_credentials(options.other_certificate ? pki.other_cert : pki.server_cert,
                                       options.other_certificate ? pki.other_key : pki.server_key);
    if (auto* failure = std::get_if<vembrolix::common::Error>(&credentials)) {
      throw std::runtime_error(failure->text);
    }
    credentials_ = std::move(std::get<TlsCredentials>(credentials));
    server_settings_.credentials = credentials_.get();
    server_settings_.api_key = options.server_key;
    server_settings_.alpn = options.server_alpn;
    server_settings_.answers_auth = options.answers_auth;
    server_settings_.reads_control_stream = options.reads_control_stream;
    SessionSettings settings{
        client_address_, {server_address_, options.server_name}, options.api_key, {}, {}};
    auto started = Session::start(settings, now);
    if (auto* failure = std::get_if<vembrolix::common::Error>(&started))
      throw std::runtime_error(failure->text);
    client = std::move(std::get<std::unique_ptr<Session>>(started));
  }

  // Carries datagrams both ways until neither side has more; `drop_to_client` loses the server's.
  // The server's reach the client `per_turn` at a time, as a busy client reads its socket, and the
  // client sends what it has to send after each turn.
  void exchange(bool drop_to_client = false, std::size_t per_turn = SIZE_MAX) {
    for (int round = 0; round < 10'000; ++round) {
      bool moved = carry_client_datagrams();
      std::deque<std::vector<std::uint8_t>> to_client;
      if (server) {
        for (auto datagram = server->next_datagram(now); !datagram.empty();
             datagram = server->next_datagram(now)) {
          to_client.emplace_back(datagram.begin(), datagram.end());
        }
      }
      moved = moved || !to_client.empty();
      while (!to_client.empty()) {
        for (std::size_t i = 0; i < per_turn && !to_client.empty(); ++i) {
          if (!drop_to_client) client->on_datagram(to_client.front(), now);
          to_client.pop_front();
        }
        carry_client_datagrams();
      }
      if (!moved) return;
    }
    FAIL() << "the exchange never settled";
  }

  // Lets `duration` pass, firing both sides' timers as they come due.
  void advance(std::chrono::nanoseconds duration, bool drop_to_client = false) {
    const Timestamp end = now + static_cast<Timestamp>(duration.count());
    for (;;) {
      // The clock jumps straight to the earlier of the two deadlines. Before the server exists,
      // only the client's counts.
      Timestamp next = std::min(client->expiry(), server ? server->expiry() : kNoExpiry);
      // A timer due exactly at the end still fires, since only later ones are left alone.
      if (next > end) break;
      // A deadline that already lies in the past must not turn the clock back.
      now = std::max(now, next);
      if (client->expiry() <= now) client->on_expiry(now);
      if (server && server->expiry() <= now) server->on_expiry(now);
      // Whatever the timers produced is carried at this same instant, before the next deadlines
      // are read, because an arriving datagram can change them.
      exchange(drop_to_client);
    }
    // The last timer may have fired earlier, so the rest of the time is added here. Successive
    // calls therefore add up: 9 s and then 2 s make 11 s.
    now = end;
  }

  // The client's datagrams to the server (the first one starts the server's connection); true if any.
  bool carry_client_datagrams() {
    bool moved = false;
    for (auto datagram = client->next_datagram(now); !datagram.empty();
         datagram = client->next_datagram(now)) {
      moved = true;
      ++client_datagrams;
      if (!server) {
        server = ServerConnection::accept(server_settings_, datagram, server_address_, client_address_, now);
      } else {
        server->on_datagram(datagram, now);
      }
    }
    return moved;
  }

  // Empties the client's queue, so a second call gives only what came since the first. Tests call
  // it and ignore the result to get the connection's opening lines out of the way.
  std::vector<Session::Output> outputs() {
    std::vector<Session::Output> all;
    while (auto output = client->next_output()) all.push_back(std::move(*output));
    return all;
  }

  std::vector<runtime::LogLine> logs() {
    std::vector<runtime::LogLine> lines;
    for (auto& output : outputs()) {
      if (auto* line = std::get_if<runtime::LogLine>(&output)) lines.push_back(*line);
    }
    return lines;
  }

  // Counted in nanoseconds, as advance() adds a duration's nanosecond count to it: the clock
  // starts at five seconds.
  Timestamp now = 5'000'000'000;
  std::unique_ptr<Session> client;
  // Null until exchange() has carried the client's first datagram, so a test that looks at the
  // server has to exchange first.
  std::unique_ptr<ServerConnection> server;
  // Counts what the client emitted, including the datagram that created the server; the keep-alive
  // test compares two readings of it.
  std::size_t client_datagrams = 0;

 private:
  Endpoint client_address_{ip::make_address("127.0.0.1"), 50000};
  Endpoint server_address_{ip::make_address("127.0.0.1"), 4433};
  TlsCredentials credentials_;
  ServerSettings server_settings_;
};

// Turns an output into one line of text so that whole sequences can be compared at once, with logs
// and events in their common order.
std::string describe(const Session::Output& output) {
  if (const auto* line = std::get_if<runtime::LogLine>(&output)) {
    static constexpr const char* kLevels[] = {"ERROR", "WARN", "INFO", "DEBUG"};
    // The level's numeric value is the index, so the names must stay in the order of the
    // enumerators.
    return std::string(kLevels[static_cast<int>(line->level)]) + " " + line->text;
  }
  const auto& event = std::get<runtime::ConsumerEvent>(output);
  if (const auto* row = std::get_if<runtime::event::Row>(&event)) return "Row " + row->row->symbol;
  if (const auto* news = std::get_if<runtime::event::News>(&event)) return "News " + news->news.symbol;
  if (std::holds_alternative<runtime::event::Connected>(event)) return "Connected";
  if (std::holds_alternative<runtime::event::Disconnected>(event)) return "Disconnected";
  return "other event";
}

std::vector<std::string> describe(const std::vector<Session::Output>& outputs) {
  std::vector<std::string> lines;
  lines.reserve(outputs.size());
  for (const auto& output : outputs) lines.push_back(describe(output));
  return lines;
}

// Puts a four-byte length, highest byte first, before the payload. The length is a separate
// argument so that it can disagree with the payload: framed(10, "short") gives 00 00 00 0a and
// then only five bytes.
std::string framed(std::uint32_t length, std::string_view payload) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  out.append(payload);
  return out;
}

TEST_F(QuicSessionTest, AuthenticatesThenTurnsEachStreamIntoOneMessage) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  Link link(*pki_, {.api_key = R"(k"e\y)", .server_key = R"(k"e\y)"});
  link.exchange();
  ASSERT_TRUE(link.server);
  ASSERT_EQ(failure_text(*link.client), std::nullopt);
  EXPECT_EQ(link.server->auth_line(), R"({"action":"auth","api_key":"k\"e\\y"})");
  EXPECT_EQ(describe(link.outputs()),
            (std::vector<std::string>{"INFO QUIC alerts: connected to 127.0.0.1:4433",
                                      "INFO QUIC alerts: authenticated", "Connected"}));
  EXPECT_EQ(link.client->state(), Session::State::receiving);

  link.server->send_message(testing::alert_message("SOFI"));
  link.server->send_message(R"({"type":"Ping"})");
  link.server->send_message(testing::news_message("SOFI"));
  link.server->send_message(R"({"type":"Status","data":{"connected":false}})");
  link.server->send_message("not json");
  link.server->send_message("{\"type\":\"Ping\xff\"}");
  link.server->send_message(testing::alert_message("PLTR"));
  link.exchange();
  EXPECT_EQ(
      describe(link.outputs()),
      (std::vector<std::string>{
          "Row SOFI", "DEBUG QUIC alert: received NewsContext for SOFI", "News SOFI",
          "DEBUG QUIC alert: status connected=false", "Disconnected",
          "WARN QUIC alert: failed to parse message: syntax error at line 1 column 1 - not json",
          "DEBUG QUIC alert: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 13", "Row PLTR"}));
  EXPECT_EQ(link.server->pongs(), 1u);
  link.advance(100ms);                              // the client's acknowledgements go out
  EXPECT_EQ(link.server->streams_in_flight(), 0u);  // every stream was read and closed
}

TEST_F(QuicSessionTest, DropsMalformedStreamsAndKeepsTheConnection) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  Link link(*pki_, {});
  link.exchange();
  link.outputs();
  // The explicit size is needed because the literal consists of NUL bytes; without it the string
  // would be empty.
  link.server->send_stream(std::string("\x00\x00", 2));     // ends inside the length
  // One byte over the 1,000,000 that the credit test below gets through. The length alone is
  // enough for the refusal, as just one byte of payload is sent.
  link.server->send_stream(framed(1'000'001, "x"), false);  // too large, left open
  link.server->send_stream(framed(0, ""));                  // empty payload
  link.server->send_stream(framed(10, "short"));            // ends inside the payload
  // The payload is 15 bytes long, so both frames are well formed, yet only the first is answered:
  // a stream carries one message, and the pong count below is 1.
  link.server->send_stream(framed(15, R"({"type":"Ping"})") + framed(15, R"({"type":"Ping"})"));  // one read
  link.server->send_message(testing::alert_message("IONQ"));
  link.exchange();
  const auto lines = describe(link.outputs());
  // Just two of the bad streams leave a line: the oversized one and the empty payload, which
  // reaches the parser and so ends in " - " with nothing after it. The two cut short leave none,
  // and the alert after them still arrives.
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "WARN QUIC alert: payload too large: 1000001 bytes");
  EXPECT_TRUE(lines[1].starts_with("WARN QUIC alert: failed to parse message: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" - ")) << lines[1];
  EXPECT_EQ(lines[2], "Row IONQ");
  EXPECT_EQ(link.server->pongs(), 1u);
  EXPECT_EQ(link.client->state(), Session::State::receiving);
  link.advance(100ms);
  EXPECT_EQ(link.server->streams_in_flight(), 0u);  // the one left open was stopped and reset
}

// Stream and connection credit come back as messages are read: far more streams than the client
// allows at once, and a payload far larger than one stream's window, all arrive, in order.
TEST_F(QuicSessionTest, GivesCreditBackSoTheServerCanSendForEver) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  Link link(*pki_, {});
  link.exchange();
  link.outputs();
  constexpr int kAlerts = 2'500;
  for (int i = 0; i < kAlerts; ++i)
    link.server->send_message(testing::alert_message(fmt::format("S{:04}", i)));
  // Spaces after the object are valid JSON, so this is still a ping, padded to 1,000,000 bytes.
  // Its pong proves that the whole payload was read.
  std::string largest = R"({"type":"Ping"})";
  largest.resize(1'000'000, ' ');
  link.server->send_message(largest);
  link.exchange();
  const auto outputs = link.outputs();
  // The large ping adds no output, so the count must match the alerts exactly.
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kAlerts));
  for (int i = 0; i < kAlerts; ++i) {
    EXPECT_EQ(describe(outputs[static_cast<std::size_t>(i)]), fmt::format("Row S{:04}", i));
  }
  EXPECT_EQ(link.server->pongs(), 1u);
  link.advance(100ms);
  EXPECT_EQ(link.server->streams_in_flight(), 0u);
}

// A client that reads a flood a datagram at a time (as it does when the server is the slower side)
// answers in few datagrams: acknowledgements and stream credit go out in batches, not
// after every read. Every message still arrives, in order, and every stream is done with at the end.
TEST_F(QuicSessionTest, AnswersAFloodReadInSmallTurnsWithFewDatagrams) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  Link link(*pki_, {});
  link.exchange();
  link.outputs();
  const std::size_t before = link.client_datagrams;
  constexpr int kAlerts = 1'000;
  for (int i = 0; i < kAlerts; ++i)
    link.server->send_message(testing::alert_message(fmt::format("S{:04}", i)));
  for (int pass = 0; pass < 100 && link.server->streams_in_flight() > 0; ++pass) {
    link.exchange(/*drop_to_client=*/false, /*per_turn=*/1);
    link.advance(30ms);  // an acknowledgement that waited for its delay
  }
  const auto outputs = link.outputs();
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kAlerts));
  for (int i = 0; i < kAlerts; ++i) {
    EXPECT_EQ(describe(outputs[static_cast<std::size_t>(i)]), fmt::format("Row S{:04}", i));
  }
  EXPECT_EQ(link.server->streams_in_flight(), 0u);
  // About three of these alerts travel in a datagram. Answering every read (or every two packets)
  // took one datagram for every three (or five) alerts.
  EXPECT_LE(link.client_datagrams - before, static_cast<std::size_t>(kAlerts / 6));
}

TEST_F(QuicSessionTest, ARefusedKeyEndsTheSessionAndClosesTheConnection) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  Link link(*pki_, {.api_key = std::nullopt, .server_key = "KEY"});
  link.exchange();
  EXPECT_EQ(link.server->auth_line(), R"({"action":"auth","api_key":""})");
  EXPECT_EQ(link.client->state(), Session::State::ended);
  EXPECT_EQ(failure_text(*link.client),
            R"(QUIC auth failed: {"status":"error","message":"invalid api key"})");
  ASSERT_TRUE(link.server->client_close());
  EXPECT_EQ(link.server->client_close()->code, 0u);
}

TEST_F(QuicSessionTest, AServerThatNeverAnswersTheAuthLineIsGivenTenSeconds) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  Link link(*pki_, {.answers_auth = false});
  link.exchange();
  EXPECT_TRUE(link.server->auth_line());
  link.advance(9s);  // the connection itself stays alive all along (keep-alive pings)
  EXPECT_EQ(link.client->state(), Session::State::authenticating);
  link.advance(2s);
  EXPECT_EQ(link.client->state(), Session::State::ended);
  EXPECT_EQ(failure_text(*link.client), "QUIC auth failed: no answer within 10 s");
  link.exchange();
  EXPECT_TRUE(link.server->client_close());
}

TEST_F(QuicSessionTest, PongsThatTheServerNeverTakesAreBoundedAndEndTheSession) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  Link link(*pki_, {.reads_control_stream = false});
  link.exchange();
  link.outputs();
  ASSERT_EQ(link.client->state(), Session::State::receiving);
  // The control stream's first 64 KiB of credit take about 3,600 pongs; the backlog bound the rest.
  for (int i = 0; i < 6'000; ++i) link.server->send_message(R"({"type":"Ping"})");
  link.exchange();
  EXPECT_EQ(link.client->state(), Session::State::ended);
  EXPECT_EQ(failure_text(*link.client),
            "QUIC control stream blocked: more than 16384 bytes of replies wait for the server's credit");
}

TEST_F(QuicSessionTest, AQuitClosesWithShutdownOnceConnectedAndSilentlyBefore) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  {
    Link link(*pki_, {});
    link.exchange();
    link.outputs();
    link.client->on_shutdown(link.now);
    EXPECT_EQ(describe(link.outputs()), std::vector<std::string>{"INFO QUIC alerts: shutdown signal"});
    link.exchange();
    EXPECT_EQ(link.client->state(), Session::State::ended);
    EXPECT_EQ(failure_text(*link.client), std::nullopt);
    ASSERT_TRUE(link.server->client_close());
    EXPECT_EQ(link.server->client_close()->code, 0u);
    EXPECT_EQ(link.server->client_close()->reason, "shutdown");
  }
  {
    Link link(*pki_, {});  // the first datagram is never delivered
    link.client->on_shutdown(link.now);
    EXPECT_TRUE(link.outputs().empty());
    EXPECT_EQ(link.client->state(), Session::State::ended);
    EXPECT_EQ(failure_text(*link.client), std::nullopt);
  }
}

TEST_F(QuicSessionTest, AServerThatNeverAnswersTimesOutTheHandshake) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  Link link(*pki_, {});
  link.advance(9s, true);
  EXPECT_EQ(link.client->state(), Session::State::handshaking);
  link.advance(2s, true);
  EXPECT_EQ(link.client->state(), Session::State::ended);
  EXPECT_EQ(failure_text(*link.client), "handshake timed out after 10 s");
}

// Keep-alive pings hold a quiet connection open; a server that vanishes is given up after the idle
// time-out, and the failure is that of accepting the next alert stream.
TEST_F(QuicSessionTest, KeepsAQuietConnectionAliveAndGivesUpOnAVanishedServer) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  Link link(*pki_, {});
  link.exchange();
  link.outputs();
  link.advance(95s);  // three idle time-outs' worth of quiet
  EXPECT_EQ(link.client->state(), Session::State::receiving);
  link.server->send_message(testing::alert_message("LATE"));
  link.exchange();
  EXPECT_EQ(describe(link.outputs()), std::vector<std::string>{"Row LATE"});

  const std::size_t before = link.client_datagrams;
  link.advance(29s, true);
  EXPECT_EQ(link.client->state(), Session::State::receiving);
  EXPECT_GE(link.client_datagrams - before, 2u);  // pings every 10 s (and their retransmissions)
  link.advance(5s, true);
  EXPECT_EQ(link.client->state(), Session::State::ended);
  const std::string lost = "timed out: nothing heard from the server for 30 s";
  EXPECT_EQ(describe(link.outputs()),
            std::vector<std::string>{"ERROR QUIC alert: uni stream accept error: " + lost});
  EXPECT_EQ(failure_text(*link.client), "QUIC uni stream error: " + lost);
}

TEST_F(QuicSessionTest, RefusesAnUntrustedOrMisnamedServerAndAnotherProtocol) {
  struct Case {
    const char* name;
    std::string trusted;
    Link::Options options;
    std::string failure;  // a part of it
  };
  const std::vector<Case> cases{
      {"untrusted CA",
       pki_->foreign_ca,
       {},
       "TLS handshake failed: certificate refused: The certificate is NOT trusted. The certificate issuer is "
       "unknown."},
      {"certificate for another name",
       pki_->ca_cert,
       {.other_certificate = true},
       "The name in the certificate does not match the expected."},
      {"certificate for another address",
       pki_->ca_cert,
       {.server_name = "127.0.0.1", .other_certificate = true},
       "The name in the certificate does not match the expected."},
      {"no common application protocol",
       pki_->ca_cert,
       {.server_alpn = "other-protocol"},
       "closed by the server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv trust("SSL_CERT_FILE", c.trusted);
    Link link(*pki_, c.options);
    link.exchange();
    EXPECT_EQ(link.client->state(), Session::State::ended);
    ASSERT_TRUE(failure_text(*link.client));
    EXPECT_NE(failure_text(*link.client)->find(c.failure), std::string::npos) << *failure_text(*link.client);
    EXPECT_TRUE(link.outputs().empty());
  }
}

TEST_F(QuicSessionTest, TheAddressLiteralIsCheckedAgainstTheCertificate) {
  testing::ScopedEnv trust("SSL_CERT_FILE", pki_->ca_cert);
  // The counterpart of the address case above: the same literal as server name, but with the
  // server's usual certificate, is accepted.
  Link link(*pki_, {.server_name = "127.0.0.1"});
  link.exchange();
  EXPECT_EQ(link.client->state(), Session::State::receiving);
}

}  // namespace
}  // namespace orlenta::quic
