#include "orlenta/ws/ws_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws_frames.hpp"

namespace orlenta::ws {
namespace {

using testing::server_frame;

// What the reader makes of `bytes`, one line per thing taken, "more" when it waits for bytes.
std::vector<std::string> read_all(std::string_view bytes, std::size_t max_message = 1000) {
  FrameReader reader(max_message);
  std::vector<std::string> out;
  for (;;) {
    const auto item = reader.take(bytes);
    if (!item) {
      out.emplace_back(bytes.empty() ? "end" : "more");
      return out;
    }
    if (const auto* text = std::get_if<frame::Text>(&*item))
      out.push_back("text " + std::string(text->payload));
    if (std::holds_alternative<frame::Binary>(*item)) out.emplace_back("binary");
    if (const auto* ping = std::get_if<frame::Ping>(&*item))
      out.push_back("ping " + std::string(ping->payload));
    if (std::holds_alternative<frame::Pong>(*item)) out.emplace_back("pong");
    if (const auto* close = std::get_if<frame::Close>(&*item)) {
      out.push_back("close " + (close->code ? std::to_string(*close->code) : std::string("-")) + " " +
                    std::string(close->reason));
    }
    if (const auto* violation = std::get_if<frame::Violation>(&*item)) {
      out.push_back("violation " + std::to_string(violation->close_code) + " " + violation->text);
      return out;
    }
  }
}

using Lines = std::vector<std::string>;

TEST(FrameReader, WholeMessagesControlFramesAndPartialInput) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines expected;
  };
  const std::string long_text(300, 'x');
  const std::string huge_text(70'000, 'y');
  const Case cases[] = {
      {"one text frame", server_frame(0x81, "hello"), {"text hello", "end"}},
      {"two frames in one read",
       server_frame(0x81, "a") + server_frame(0x81, "b"),
       {"text a", "text b", "end"}},
      {"16-bit length", server_frame(0x81, long_text), {"text " + long_text, "end"}},
      {"64-bit length", server_frame(0x81, huge_text), {"text " + huge_text, "end"}},
      {"header cut short", server_frame(0x81, long_text).substr(0, 3), {"more"}},
      {"payload cut short", server_frame(0x81, "hello").substr(0, 5), {"more"}},
      {"fragments with a ping between them",
       server_frame(0x01, "hel") + server_frame(0x89, "p") + server_frame(0x80, "lo"),
       {"ping p", "text hello", "end"}},
      {"binary", server_frame(0x82, "\x01\x02"), {"binary", "end"}},
      {"pong", server_frame(0x8A, "x"), {"pong", "end"}},
      {"close without a code", server_frame(0x88, ""), {"close - ", "end"}},
      {"close with code and reason",
       server_frame(0x88, std::string("\x03\xE8", 2) + "bye"),
       {"close 1000 bye", "end"}},
      {"close with an application code",
       server_frame(0x88, std::string("\x0F\xA1", 2)),
       {"close 4001 ", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.bytes, 100'000), c.expected);
  }
}

TEST(FrameReader, EveryBreachOfTheProtocolFailsTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"masked frame", std::string("\x81\x81\x00\x00\x00\x00x", 7),
       "violation 1002 masked frame from the server"},
      {"reserved bit", server_frame(0xC1, "x"), "violation 1002 reserved bits set without an extension"},
      {"unknown opcode", server_frame(0x83, "x"), "violation 1002 unknown opcode 3"},
      {"fragmented ping", server_frame(0x09, "x"), "violation 1002 fragmented control frame"},
      {"long ping", server_frame(0x89, std::string(126, 'p')),
       "violation 1002 control frame longer than 125 bytes"},
      {"continuation first", server_frame(0x80, "x"), "violation 1002 continuation without a message"},
      {"text inside a fragmented text", server_frame(0x01, "a") + server_frame(0x81, "b"),
       "violation 1002 new message before the last one ended"},
      {"16-bit length for a short payload", std::string("\x81\x7E\x00\x05hello", 9),
       "violation 1002 frame length not in its shortest form"},
      {"one-byte close payload", server_frame(0x88, "\x03"),
       "violation 1002 close frame with a one-byte payload"},
      {"reserved close code", server_frame(0x88, std::string("\x03\xED", 2)),
       "violation 1002 invalid close code 1005"},
      {"close reason not UTF-8", server_frame(0x88, std::string("\x03\xE8\xFF", 3)),
       "violation 1007 close reason is not UTF-8"},
      {"text not UTF-8", server_frame(0x81, "a\xC0\xAF"), "violation 1007 text message is not UTF-8"},
      // Refused on the length alone: the 1,001 bytes are never waited for.
      {"message over the limit", server_frame(0x81, std::string(1001, 'x')).substr(0, 4),
       "violation 1009 message too big (more than 1000 bytes)"},
      {"fragments over the limit",
       server_frame(0x01, std::string(600, 'x')) + server_frame(0x80, std::string(500, 'x')),
       "violation 1009 message too big (more than 1000 bytes)"},
      {"64-bit length over the limit", std::string("\x81\x7F\x00\x00\x00\x00\x01\x00\x00\x00", 10),
       "violation 1009 message too big (more than 1000 bytes)"},
      {"64-bit length with its top bit set", std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x05", 10),
       "violation 1002 64-bit frame length with its top bit set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lines lines = read_all(c.bytes);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.expected);
  }
}

TEST(ClientFrames, AreMaskedAndCarryTheirLengthInItsShortestForm) {
  for (const std::size_t size : {0U, 125U, 126U, 65535U, 65536U}) {
    SCOPED_TRACE(size);
    const std::string payload(size, 'a');
    const std::string frame = encode_client_frame(Opcode::text, payload, 0x01020304);
    const std::size_t header = size < 126 ? 2 : size <= 0xFFFF ? 4 : 10;
    ASSERT_EQ(frame.size(), header + 4 + size);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(frame[1]) & 0x80, 0x80);
    EXPECT_EQ(frame.substr(header, 4), std::string("\x01\x02\x03\x04", 4));
    std::string unmasked = frame.substr(header + 4);
    for (std::size_t i = 0; i < unmasked.size(); ++i)
      unmasked[i] = static_cast<char>(unmasked[i] ^ frame[header + i % 4]);
    EXPECT_EQ(unmasked, payload);
  }
  EXPECT_EQ(close_payload(std::nullopt), "");
  EXPECT_EQ(close_payload(1000, "bye"), std::string("\x03\xE8", 2) + "bye");
}

TEST(UpgradeHandshake, AcceptKeyAndResponseChecks) {
  // The example of the protocol's definition, and keys whose padding to SHA-1 blocks differs.
  EXPECT_EQ(expected_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(expected_accept(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
  EXPECT_EQ(expected_accept(std::string(64, 'k')), "d3g+v0T8vq/Wjewzan1FGbXRhkk=");
  EXPECT_EQ(make_handshake_key().size(), 24U);
  EXPECT_NE(make_handshake_key(), make_handshake_key());
  EXPECT_EQ(make_upgrade_request("h:8080", "/a?x=1", "KEY"),
            "GET /a?x=1 HTTP/1.1\r\nHost: h:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\nUser-Agent: orlenta\r\n\r\n");

  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::string head;
    std::string outcome;  // "accepted" or the refusal
  };
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
       "accepted"},
      {"HTTP/1.1 101 OK\r\nupgrade:WebSocket\r\nconnection: keep-alive, upgrade\r\n"
       "sec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo=  ",
       "accepted"},
      {"HTTP/1.1 401 Nope\r\nContent-Length: 0", "HTTP error: 401 Unauthorized"},
      {"HTTP/1.0 599 X", "HTTP error: 599 <unknown-status>"},
      {"SSH-2.0-OpenSSH", "HTTP error: bad status line in the upgrade response"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
       "WebSocket upgrade refused: no \"Upgrade: websocket\" in the response"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
       "WebSocket upgrade refused: no \"Connection: upgrade\" in the response"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
       "Upgrade\r\nSec-WebSocket-Accept: x",
       "WebSocket upgrade refused: wrong or missing Sec-WebSocket-Accept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const auto checked = check_upgrade_response(c.head, key);
    if (const auto* refused = std::get_if<UpgradeRefused>(&checked)) {
      EXPECT_EQ(refused->text, c.outcome);
    } else {
      EXPECT_EQ("accepted", c.outcome);
    }
  }
}

}  // namespace
}  // namespace orlenta::ws
