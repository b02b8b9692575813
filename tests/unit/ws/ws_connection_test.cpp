#include "orlenta/ws/ws_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ws_frames.hpp"

namespace orlenta::ws {
namespace {

using Lines = std::vector<std::string>;
using testing::server_frame;

std::string key_of(const std::string& request) {
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = request.find(name) + name.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

std::string accepting_response(const std::string& request) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         expected_accept(key_of(request)) + "\r\n\r\n";
}

std::string describe(const Connection::Step& step) {
  if (std::holds_alternative<Connection::Upgraded>(step)) return "upgraded";
  if (const auto* refused = std::get_if<Connection::Refused>(&step)) return "refused " + refused->text;
  if (const auto* text = std::get_if<frame::Text>(&step)) return "text " + std::string(text->payload);
  if (std::holds_alternative<frame::Binary>(step)) return "binary";
  if (const auto* ping = std::get_if<frame::Ping>(&step)) return "ping " + std::string(ping->payload);
  if (std::holds_alternative<frame::Pong>(step)) return "pong";
  if (const auto* close = std::get_if<frame::Close>(&step)) {
    return "close " + (close->code ? std::to_string(*close->code) : std::string("-"));
  }
  if (const auto* violation = std::get_if<frame::Violation>(&step)) {
    return "violation " + std::to_string(violation->close_code) + " " + violation->text;
  }
  return "?";
}

// Feeds `bytes` to a fresh connection in the pieces `cuts` makes (positions where a read ends), as a
// driver would: steps until it needs bytes, then one read.
Lines run(const std::string& head_and_frames_after_request, const std::vector<std::size_t>& cuts,
          std::size_t max_message = 1000) {
  Connection connection(max_message);
  const std::string request = connection.upgrade_request("example.com", "/alerts");
  const std::string bytes = accepting_response(request) + head_and_frames_after_request;
  Lines out;
  std::size_t at = 0;
  std::size_t next_cut = 0;
  for (;;) {
    for (;;) {
      const Connection::Step step = connection.next();
      if (std::holds_alternative<Connection::NeedBytes>(step)) break;
      out.push_back(describe(step));
    }
    if (at == bytes.size()) return out;
    std::size_t end = bytes.size();
    while (next_cut < cuts.size() && cuts[next_cut] <= at) ++next_cut;
    if (next_cut < cuts.size()) end = std::min(end, cuts[next_cut]);
    const std::span<char> space = connection.read_space();
    end = std::min(end, at + space.size());
    std::memcpy(space.data(), bytes.data() + at, end - at);
    connection.received(end - at);
    at = end;
  }
}

std::vector<std::size_t> every_byte(std::size_t size) {
  std::vector<std::size_t> cuts(size);
  for (std::size_t i = 0; i < size; ++i) cuts[i] = i + 1;
  return cuts;
}

TEST(Connection, WhatTheServerMaySendArrivesOnceHoweverTheBytesAreSplit) {
  struct Case {
    const char* name;
    std::string frames;
    Lines expected;
  };
  const std::string long_text(300, 'x');
  const std::string huge_text(70'000, 'y');
  const Case cases[] = {
      {"a message in two fragments",
       server_frame(0x01, R"({"type":)") + server_frame(0x80, R"("Ping"})"),
       {"upgraded", R"(text {"type":"Ping"})"}},
      {"one-byte and empty fragments at the start, middle and end",
       server_frame(0x01, "") + server_frame(0x00, "a") + server_frame(0x00, "") + server_frame(0x00, "b") +
           server_frame(0x80, ""),
       {"upgraded", "text ab"}},
      {"pings between fragments",
       server_frame(0x01, "he") + server_frame(0x89, "1") + server_frame(0x00, "l") +
           server_frame(0x89, "2") + server_frame(0x80, "lo"),
       {"upgraded", "ping 1", "ping 2", "text hello"}},
      {"a UTF-8 character cut between fragments",
       server_frame(0x01, "caf\xC3") + server_frame(0x80, "\xA9"),
       {"upgraded", "text caf\xC3\xA9"}},
      {"many frames, 16- and 64-bit lengths, a 125-byte ping",
       server_frame(0x81, "a") + server_frame(0x81, long_text) + server_frame(0x81, huge_text) +
           server_frame(0x89, std::string(125, 'p')) + server_frame(0x82, "\x01"),
       {"upgraded", "text a", "text " + long_text, "text " + huge_text, "ping " + std::string(125, 'p'),
        "binary"}},
      {"a close ends it",
       server_frame(0x81, "a") + server_frame(0x88, "\x03\xE8") + server_frame(0x81, "b"),
       {"upgraded", "text a", "close 1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string all = accepting_response(Connection(1).upgrade_request("h", "/")) + c.frames;
    EXPECT_EQ(run(c.frames, {}, 100'000), c.expected) << "in one read";
    EXPECT_EQ(run(c.frames, every_byte(all.size()), 100'000), c.expected) << "a byte per read";
    // Two reads, cut at every point of the frames (every 997th in the long case); the head's length
    // does not depend on the key.
    const std::size_t stride = c.frames.size() < 2000 ? 1 : 997;
    for (std::size_t cut = all.size() - c.frames.size(); cut < all.size(); cut += stride) {
      ASSERT_EQ(run(c.frames, {cut}, 100'000), c.expected) << "cut at " << cut;
    }
  }
}

TEST(Connection, WhatTheServerMustNotSendEndsIt) {
  struct Case {
    const char* name;
    std::string frames;
    std::string expected;
  };
  const Case cases[] = {
      {"continuation without a start", server_frame(0x80, "x"),
       "violation 1002 continuation without a message"},
      {"a new data frame inside a fragmented message", server_frame(0x01, "a") + server_frame(0x81, "b"),
       "violation 1002 new message before the last one ended"},
      {"a fragmented control frame", server_frame(0x09, "x"), "violation 1002 fragmented control frame"},
      {"a control frame over 125 bytes", server_frame(0x89, std::string(126, 'p')),
       "violation 1002 control frame longer than 125 bytes"},
      {"an RSV bit", server_frame(0x91, "x"), "violation 1002 reserved bits set without an extension"},
      {"a reserved opcode", server_frame(0x8B, "x"), "violation 1002 unknown opcode 11"},
      {"a masked frame", std::string("\x81\x81\x00\x00\x00\x00x", 7),
       "violation 1002 masked frame from the server"},
      {"a 64-bit length with its top bit set", std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10),
       "violation 1002 64-bit frame length with its top bit set"},
      {"a length beyond the read limit", server_frame(0x81, std::string(1001, 'x')),
       "violation 1009 message too big (more than 1000 bytes)"},
      {"a text message that is not UTF-8", server_frame(0x01, "a\xC3") + server_frame(0x80, "("),
       "violation 1007 text message is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool byte_by_byte : {false, true}) {
      const Lines lines = run(c.frames, byte_by_byte ? every_byte(4096) : std::vector<std::size_t>{});
      ASSERT_EQ(lines.size(), 2U);
      EXPECT_EQ(lines.back(), c.expected);
    }
  }
}

TEST(Connection, UpgradeResponsesInAnySplitAndTheirRefusals) {
  {
    Connection connection(1000);
    const std::string bytes = accepting_response(connection.upgrade_request("example.com:8080", "/a?b=c")) +
                              server_frame(0x81, "x");
    Lines out;
    for (const char byte : bytes) {
      const std::span<char> space = connection.read_space();
      ASSERT_FALSE(space.empty());
      space[0] = byte;
      connection.received(1);
      for (;;) {
        const Connection::Step step = connection.next();
        if (std::holds_alternative<Connection::NeedBytes>(step)) break;
        out.push_back(describe(step));
      }
    }
    EXPECT_EQ(out, (Lines{"upgraded", "text x"}));
  }
  struct Case {
    const char* name;
    std::string head;
    std::string expected;
  };
  const Case cases[] = {
      {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n", "refused HTTP error: 401 Unauthorized"},
      {"no accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "refused WebSocket upgrade refused: wrong or missing Sec-WebSocket-Accept"},
      {"endless head", "HTTP/1.1 101 Switching Protocols\r\n" + std::string(20'000, 'h'),
       "refused HTTP error: upgrade response head larger than 16 KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(1000);
    (void)connection.upgrade_request("h", "/");
    std::string_view rest = c.head;
    std::string got;
    while (got.empty()) {
      const Connection::Step step = connection.next();
      if (!std::holds_alternative<Connection::NeedBytes>(step)) {
        got = describe(step);
        break;
      }
      ASSERT_FALSE(rest.empty());
      const std::span<char> space = connection.read_space();
      const std::size_t n = std::min(space.size(), rest.size());
      std::memcpy(space.data(), rest.data(), n);
      connection.received(n);
      rest.remove_prefix(n);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(std::holds_alternative<Connection::NeedBytes>(connection.next())) << "over after a refusal";
  }
}

TEST(Connection, ClientFramesCarryFreshMasks) {
  Connection connection(1000);
  std::set<std::string> masks;
  for (int i = 0; i < 600; ++i) {  // more than one batch of masks
    const std::string frame = connection.frame(Opcode::text, "abcd");
    ASSERT_EQ(frame.size(), 10U);
    const std::string mask = frame.substr(2, 4);
    std::string payload = frame.substr(6);
    for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>(payload[j] ^ mask[j % 4]);
    EXPECT_EQ(payload, "abcd");
    masks.insert(mask);
  }
  EXPECT_GT(masks.size(), 590U);  // 32 random bits each: a repeat or two at most
}

}  // namespace
}  // namespace orlenta::ws
