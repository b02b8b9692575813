// The WebSocket framing against an independent server (python3-websockets) that writes frames of the
// test's making as raw bytes, split into reads at will: what a server may send is handled on one
// connection, and what it must not send ends the session with a read error and a new connection.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/log_line.hpp"
#include "orlenta/ws/ws_consumer.hpp"
#include "ws_frames.hpp"
#include "ws_harness.hpp"

namespace orlenta::testing {
namespace {

namespace json = boost::json;
namespace event = runtime::event;

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kText = 0x01;
constexpr unsigned char kContinuation = 0x00;
constexpr unsigned char kPing = 0x09;

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

// The bytes in the given pieces, written one after another with `gap_ms` between.
json::object send_raw(const std::vector<std::string>& pieces, int gap_ms = 0) {
  json::array chunks;
  for (const auto& piece : pieces) chunks.emplace_back(to_hex(piece));
  return {{"cmd", "send_raw"}, {"chunks", std::move(chunks)}, {"gap_ms", gap_ms}};
}

json::object send(const std::string& text) {
  return {{"cmd", "send"}, {"text", text}};
}

// Every byte a write of its own.
std::vector<std::string> bytes_of(const std::string& all) {
  std::vector<std::string> pieces;
  for (const char c : all) pieces.emplace_back(1, c);
  return pieces;
}

// Sessions one after another with no pause between: each end is logged as the reconnect loop logs it.
// cppcheck-suppress passedByValue ; a coroutine owns copies of its arguments
boost::asio::awaitable<void> sessions_back_to_back(std::shared_ptr<ws::WebSocketConsumer> consumer,
                                                   runtime::EventSender events,
                                                   runtime::ShutdownReceiver shutdown) {
  for (;;) {
    const runtime::SessionEnd end = co_await consumer->run_session(events, shutdown);
    if (!end.failure) co_return;
    runtime::write_log(end.failure->log);
  }
}

class BackToBackSessions : public ConsumerTask {
 public:
  explicit BackToBackSessions(std::string url)
      : ConsumerTask([consumer = std::make_shared<ws::WebSocketConsumer>(std::move(url))](
                         runtime::EventSender events, runtime::ShutdownReceiver shutdown) {
          return sessions_back_to_back(consumer, std::move(events), std::move(shutdown));
        }) {}
};

std::string symbol_of(const std::optional<event::Row>& row) {
  return row ? row->row->symbol : std::string("(no row)");
}

TEST(WebSocketFraming, WhatAServerMaySendIsHandledOnOneConnection) {
  LogCapture log;
  PythonWsPeer peer;
  BackToBackSessions consumer(peer.url());
  ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
  ASSERT_TRUE(consumer.next_event_of<event::Connected>());
  auto expect_text_pong = [&peer] {
    const auto reply = peer.command({{"cmd", "receive"}});
    ASSERT_EQ(field(reply, "event"), "received");
    EXPECT_EQ(field(reply, "text"), R"({"type":"Pong"})");
  };

  // A message in two fragments, 200 ms apart.
  ASSERT_EQ(peer.event_of(send_raw(
                {server_frame(kText, R"({"type":)"), server_frame(kFin | kContinuation, R"("Ping"})")}, 200)),
            "sent");
  expect_text_pong();

  // One-byte and empty fragments at the start, middle and end, and pings between fragments (each
  // answered at once, with its payload).
  const std::string alert = alert_message("FRAG");
  std::string fragments = server_frame(kText, "") + server_frame(kContinuation, alert.substr(0, 1)) +
                          server_frame(kFin | kPing, "p1") + server_frame(kContinuation, "");
  for (std::size_t i = 1; i < alert.size(); ++i) fragments += server_frame(kContinuation, alert.substr(i, 1));
  fragments += server_frame(kFin | kPing, "p2") + server_frame(kFin | kContinuation, "");
  ASSERT_EQ(peer.event_of(send_raw({fragments})), "sent");
  EXPECT_EQ(symbol_of(consumer.next_event_of<event::Row>()), "FRAG");

  // A UTF-8 character cut between fragments, each header split across reads byte by byte.
  const std::string ping_with_accent = R"({"type":"Ping","note":"caf)"
                                       "\xC3\xA9"
                                       R"("})";
  const auto cut = ping_with_accent.find('\xC3') + 1;
  ASSERT_EQ(peer.event_of(send_raw(bytes_of(server_frame(kText, ping_with_accent.substr(0, cut)) +
                                            server_frame(kFin | kContinuation, ping_with_accent.substr(cut))),
                                   2)),
            "sent");
  expect_text_pong();

  // Many frames in one read, with 16- and 64-bit lengths, and a 125-byte ping.
  const std::string padded_16 = alert_message("LEN16") + std::string(300, ' ');
  const std::string padded_64 = alert_message("LEN64") + std::string(70'000, ' ');
  const std::string ping_125(125, 'q');
  ASSERT_EQ(peer.event_of(send_raw(
                {server_frame(kFin | kText, alert_message("MANY")) + server_frame(kFin | kText, padded_16) +
                 server_frame(kFin | kText, padded_64) + server_frame(kFin | kPing, ping_125)})),
            "sent");
  EXPECT_EQ(symbol_of(consumer.next_event_of<event::Row>()), "MANY");
  EXPECT_EQ(symbol_of(consumer.next_event_of<event::Row>()), "LEN16");
  EXPECT_EQ(symbol_of(consumer.next_event_of<event::Row>()), "LEN64");

  // The text pong below leaves after every protocol pong before it.
  ASSERT_EQ(peer.event_of(send(R"({"type":"Ping"})")), "sent");
  expect_text_pong();
  const auto pongs = peer.command({{"cmd", "pongs"}});
  EXPECT_EQ(field(pongs, "payloads"),
            "[\"" + to_hex("p1") + "\",\"" + to_hex("p2") + "\",\"" + to_hex(ping_125) + "\"]");

  EXPECT_EQ(log.count("ERROR"), 0U) << log.contents();
  EXPECT_EQ(log.count("INFO WebSocket connected"), 1U);
  consumer.shutdown();
  ASSERT_TRUE(consumer.wait_finished());
}

TEST(WebSocketFraming, WhatAServerMustNotSendEndsTheSessionAndItConnectsAgain) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // the read error the session ends with
  };
  const Case cases[] = {
      {"continuation without a start", server_frame(kFin | kContinuation, "x"),
       "continuation without a message"},
      {"a new data frame inside a fragmented message",
       server_frame(kText, "a") + server_frame(kFin | kText, "b"), "new message before the last one ended"},
      {"a fragmented control frame", server_frame(kPing, "x"), "fragmented control frame"},
      {"a control frame over 125 bytes", server_frame(kFin | kPing, std::string(126, 'p')),
       "control frame longer than 125 bytes"},
      {"an RSV bit", server_frame(kFin | 0x10 | kText, "{}"), "reserved bits set without an extension"},
      {"a reserved data opcode", server_frame(kFin | 0x03, "x"), "unknown opcode 3"},
      {"a reserved control opcode", server_frame(kFin | 0x0B, "x"), "unknown opcode 11"},
      {"a masked frame", std::string("\x81\x82\x01\x02\x03\x04zz", 8), "masked frame from the server"},
      {"a 64-bit length with its top bit set", std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10),
       "64-bit frame length with its top bit set"},
      {"a length beyond the read limit", std::string("\x81\x7F\x00\x00\x00\x00\x00\x1E\x84\x80", 10),
       "message too big (more than 1000000 bytes)"},
      {"a text message that is not UTF-8",
       server_frame(kText, "a\xC3") + server_frame(kFin | kContinuation, "("), "text message is not UTF-8"},
  };
  LogCapture log;
  PythonWsPeer peer;
  BackToBackSessions consumer(peer.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
    ASSERT_TRUE(consumer.next_event_of<event::Connected>());
    ASSERT_EQ(peer.event_of(send_raw({c.bytes})), "sent");
    EXPECT_EQ(peer.event_of({{"cmd", "wait_client_close"}}), "client_closed");
    const std::string line = "ERROR WebSocket error: WebSocket receive error: " + c.error;
    EXPECT_TRUE(log.wait_for(line)) << log.contents();
  }
  // And the table's every case reconnected: one more session, and alerts still flow.
  ASSERT_EQ(peer.event_of({{"cmd", "wait_connection"}}), "connection");
  ASSERT_EQ(peer.event_of(send(alert_message("AFTER"))), "sent");
  EXPECT_EQ(symbol_of(consumer.next_event_of<event::Row>()), "AFTER");
  consumer.shutdown();
  ASSERT_TRUE(consumer.wait_finished());
}

}  // namespace
}  // namespace orlenta::testing
