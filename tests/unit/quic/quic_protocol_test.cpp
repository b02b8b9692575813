// The application protocol's pieces without a connection: the authentication line, the response
// line's limits and the alert stream's framing.

#include "orlenta/quic/quic_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlenta::quic {
namespace {

// The span only borrows the characters, so the text must outlive its use.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(AuthLine, CarriesTheKeyAsAJsonString) {
  EXPECT_EQ(auth_line("SECRET-KEY-9f3a"), "{\"action\":\"auth\",\"api_key\":\"SECRET-KEY-9f3a\"}\n");
  // A missing key and an empty one give the same line: the field is sent in both cases.
  EXPECT_EQ(auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(auth_line(""), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  // A quote, a backslash or a control character would otherwise break the JSON; UTF-8 passes as it is.
  EXPECT_EQ(auth_line("a\"b\\c\nd\x01\xc3\xa9"),
            "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\\u000ad\\u0001\xc3\xa9\"}\n");
}

TEST(WithoutApiKey, HidesEveryOccurrenceOfTheKey) {
  EXPECT_EQ(without_api_key(R"({"status":"error","message":"bad key k-1, k-1 again"})", "k-1"),
            R"({"status":"error","message":"bad key [api key], [api key] again"})");
  EXPECT_EQ(without_api_key("k-1", "k-1"), "[api key]");
  EXPECT_EQ(without_api_key("no key here", "k-1"), "no key here");
  // An empty search text matches at every position, so an empty key has to mean that nothing is
  // replaced.
  EXPECT_EQ(without_api_key("nothing to hide", ""), "nothing to hide");
  EXPECT_EQ(without_api_key("nothing to hide", std::nullopt), "nothing to hide");
}

// Feeds one reader chunk by chunk, as a stream would arrive, and stops at the first line or
// failure; the chunks after that are never fed. With no chunks the result stays NeedMore.
LineReader::Result read_all(const std::vector<std::string>& chunks) {
  LineReader reader;
  LineReader::Result result = LineReader::NeedMore{};
  for (const auto& chunk : chunks) {
    result = reader.feed(bytes(chunk));
    if (!std::holds_alternative<LineReader::NeedMore>(result)) break;
  }
  return result;
}

std::string line_of(const LineReader::Result& result) {
  if (const auto* line = std::get_if<LineReader::Line>(&result)) return "line:" + line->text;
  if (const auto* failed = std::get_if<LineReader::Failed>(&result)) return "failed:" + failed->text;
  return "need more";
}

TEST(LineReader, ReadsUpToTheLineFeedWithinTheLimit) {
  const std::string longest(4096, 'x');
  EXPECT_EQ(line_of(read_all({"{\"status\":", "\"ok\"}\nrest"})), "line:{\"status\":\"ok\"}");
  EXPECT_EQ(line_of(read_all({"\n"})), "line:");
  // The limit of 4096 bytes does not count the line feed: 4096 characters and a line feed still
  // make a line, while a 4097th character fails.
  EXPECT_EQ(line_of(read_all({longest + "\n"})), "line:" + longest);
  EXPECT_EQ(line_of(read_all({longest, "y\n"})), "failed:Response too large");
  EXPECT_EQ(line_of(read_all({longest + "y"})), "failed:Response too large");  // before any line feed
  EXPECT_EQ(line_of(read_all({"no end yet"})), "need more");
  EXPECT_EQ(line_of(read_all({"bad \xff byte\n"})), "failed:invalid utf-8 sequence of 1 bytes from index 4");
  // The message says incomplete, not invalid, because the text is checked without its line feed:
  // the lone first byte of a two-byte character is then the last byte.
  EXPECT_EQ(line_of(read_all({"cut \xc3\n"})), "failed:incomplete utf-8 byte sequence from index 4");
}

// The length is passed apart from the payload so that a header can promise more than follows.
std::string framed(std::uint32_t length, std::string_view payload) {
  std::string out;
  // Writes the highest byte first, so 5 becomes 00 00 00 05.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  out.append(payload);
  return out;
}

TEST(AlertStreamReader, TakesOneLengthPrefixedMessageAndNothingAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;  // "payload:...", "too large:N" or "need more"
    std::size_t consumed_in_last;
  };
  const std::string million(1'000'000, 'm');
  // In the split case the chunks are 00 00, then 00 05 "he", then "llo", so the last call takes 3
  // bytes. A length over the limit is refused from the four header bytes alone: 1,000,001 gives 4
  // consumed although a payload byte follows.
  const std::vector<Case> cases{
      {"whole message in one chunk", {framed(5, "hello")}, "payload:hello", 9},
      {"split inside the length",
       {framed(5, "hello").substr(0, 2), framed(5, "hello").substr(2, 4), "llo"},
       "payload:hello",
       3},
      {"trailing bytes are left unread", {framed(2, "hi") + framed(3, "two")}, "payload:hi", 6},
      {"zero length", {framed(0, "")}, "payload:", 4},
      {"the largest payload", {framed(1'000'000, million)}, "payload:" + million, 1'000'004},
      {"one byte over the limit", {framed(1'000'001, "x")}, "too large:1000001", 4},
      {"the largest length there is", {std::string("\xff\xff\xff\xff", 4)}, "too large:4294967295", 4},
      {"payload still coming", {framed(10, "short")}, "need more", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader keeps a partial length or payload between calls, so each case needs a fresh one.
    AlertStreamReader reader;
    std::string outcome = "need more";
    std::size_t consumed = 0;
    for (const auto& chunk : c.chunks) {
      // consumed is set anew by every call, not added up: after the loop it holds the count for
      // the last chunk, which for the split message is 3 and not 9.
      const auto result = reader.feed(bytes(chunk), consumed);
      if (const auto* payload = std::get_if<AlertStreamReader::Payload>(&result)) {
        outcome = "payload:" + payload->bytes;
      } else if (const auto* too_large = std::get_if<AlertStreamReader::TooLarge>(&result)) {
        outcome = "too large:" + std::to_string(too_large->length);
      }
    }
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(consumed, c.consumed_in_last);
  }
}

TEST(ReactToPayload, ChecksUtf8BeforeDecoding) {
  const auto invalid = react_to_payload("{\"type\":\"Ping\xff\"}");
  // The log entry is dereferenced below, so the test has to stop here if there is none.
  ASSERT_TRUE(invalid.log);
  EXPECT_EQ(invalid.log->level, vembrolix::common::log::Level::debug);
  // The bad byte follows the 13 bytes of {"type":"Ping, hence index 13.
  EXPECT_EQ(invalid.log->text, "QUIC alert: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 13");
  EXPECT_FALSE(invalid.event || invalid.reply);

  const auto ping = react_to_payload(R"({"type":"Ping"})");
  EXPECT_FALSE(ping.log || ping.event);
  // A Ping is answered at once with a line for the server and yields neither an event nor a log
  // entry.
  EXPECT_EQ(ping.reply, "{\"action\":\"pong\"}\n");

  const auto empty = react_to_payload("");
  ASSERT_TRUE(empty.log);
  // Empty text is valid UTF-8, so it gets as far as the decoder and fails there, which is logged
  // as a warning, while bad UTF-8 is logged at debug level.
  EXPECT_EQ(empty.log->level, vembrolix::common::log::Level::warn);
  EXPECT_TRUE(empty.log->text.starts_with("QUIC alert: failed to parse message: ")) << empty.log->text;
}

}  // namespace
}  // namespace orlenta::quic
