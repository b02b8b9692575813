#include "orlenta/model/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orlenta::model::utf8 {
namespace {

TEST(Utf8Decode, WellFormedCharactersAndEveryKindOfMalformedStart) {
  struct Case {
    std::string text;
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC2\xA9", U'\u00A9', 2},
      {"\xE2\x82\xAC!", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xAF", 0, 0},          // over-long "/"
      {"\xE0\x80\xAF", 0, 0},      // over-long in three bytes
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xE2\x82", 0, 0},          // cut short
      {"\xE2(\xAC", 0, 0},         // a continuation byte missing
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Char decoded = decode(c.text);
    EXPECT_EQ(decoded.length, c.length);
    if (c.length != 0) {
      EXPECT_EQ(decoded.code_point, c.code_point);
    }
  }
}

TEST(Utf8Text, CountsCutsAndAppendsByCharacter) {
  const std::string text = "a\xC2\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 long enough to take the eight-byte path";
  EXPECT_EQ(char_count(text), 4 + 40U);
  EXPECT_EQ(prefix_bytes(text, 0), 0U);
  EXPECT_EQ(prefix_bytes(text, 3), 6U);
  EXPECT_EQ(prefix_bytes(text, 4), 10U);
  EXPECT_EQ(prefix_bytes("ab", 5), 2U);

  std::string out;
  for (const char32_t c : {U'a', U'\u00A9', U'\u20AC', U'\U0001F600'}) append(out, c);
  EXPECT_EQ(out, "a\xC2\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8Text, CountsTheCharactersOfTextsOfEveryLengthWithAWideOneAnywhere) {
  // The ends of texts are counted as overlapping words: every length up to three words, and every
  // character of two, three and four bytes at every offset.
  for (std::size_t length = 0; length <= 24; ++length) {
    EXPECT_EQ(char_count(std::string(length, 'a')), length);
    for (const std::string wide : {"\xC2\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
      for (std::size_t at = 0; at + wide.size() <= length; ++at) {
        std::string text(length, 'a');
        text.replace(at, wide.size(), wide);
        EXPECT_EQ(char_count(text), length - wide.size() + 1) << length << " " << at;
      }
    }
  }
}

TEST(Utf8Validation, FastChecksAgreeWithTheDecoderAtEveryPosition) {
  // Each fault at each offset of texts of every length up to one long enough for the 32-byte and the
  // eight-byte steps (the short ones and the ends are read as overlapping words).
  for (std::size_t length = 0; length <= 72; ++length) {
    const std::string base(length, 'a');
    for (const std::string fault : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82"}) {
      for (std::size_t at = 0; at <= base.size(); ++at) {
        const std::string text = base.substr(0, at) + fault + base.substr(at);
        EXPECT_FALSE(is_valid(text)) << length << " " << at;
        EXPECT_FALSE(is_printable_ascii(text)) << length << " " << at;
      }
    }
    EXPECT_TRUE(is_valid(std::string(base).append("\xE2\x82\xAC").append(base)));
    EXPECT_TRUE(is_valid(base));
    for (const char control : {'\0', '\x1b', '\x1f', '\x7f'}) {
      for (std::size_t at = 0; at < base.size(); ++at) {
        std::string text = base;
        text[at] = control;
        EXPECT_TRUE(is_valid(text));
        EXPECT_FALSE(is_printable_ascii(text)) << length << " " << at;
      }
    }
    EXPECT_TRUE(is_printable_ascii(base)) << length;
    EXPECT_TRUE(is_printable_ascii(std::string(base).append(" ~!").append(base))) << length;
  }
}

TEST(Utf8Validation, ValidTextPassesAndTheFirstFaultIsNamedByItsIndex) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ASCII and \xE2\x82\xAC", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xC2", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto error = validation_error(c.text);
    EXPECT_EQ(error ? std::optional(error->text) : std::nullopt, c.error);
  }
}

}  // namespace
}  // namespace orlenta::model::utf8
