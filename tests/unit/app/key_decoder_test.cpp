#include <gtest/gtest.h>

#include "orlenta/app/terminal.hpp"

namespace orlenta::app {
namespace {

TEST(KeyDecoderTest, QuitKeysAndOtherKeys) {
  using enum KeyAction;
  struct Case {
    std::string bytes;
    bool flush_after;  // the Esc pause ran out after the bytes
    std::vector<KeyAction> expected;
  };
  const Case cases[] = {
      {"q", false, {quit}},
      {"Q", false, {quit}},
      {"\x03", false, {quit}},  // Ctrl+C in raw mode
      {"c", false, {other}},    // c without Control
      {"\x1b", false, {}},      // a lone Esc waits for the pause
      {"\x1b", true, {quit}},
      {"\x1b[A", true, {other}},         // arrow key
      {"\x1b[1;5C", false, {other}},     // Ctrl+Right
      {"\x1b[200~", false, {other}},     // a CSI sequence with parameters
      {"\x1bOP", false, {other}},        // F1
      {"\x1b\x1b", true, {quit, quit}},  // Esc pressed twice
      {"\x1bq", false, {quit}},          // Alt+q is still q
      {"\x1bx", false, {other}},
      {"\xc3\xa9q", false, {other, quit}},   // é then q
      {"\xf0\x9f\x98\x80", false, {other}},  // one four-byte character
      {"ab\x1b[B", false, {other, other, other}},
      {"\x1b[", true, {}},  // an unfinished sequence is dropped
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    std::vector<KeyAction> keys;
    decoder.feed(c.bytes, keys);
    if (c.flush_after) decoder.flush(keys);
    EXPECT_EQ(keys, c.expected) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(c.flush_after && decoder.pending());
  }
}

TEST(KeyDecoderTest, SequenceSplitAcrossReads) {
  KeyDecoder decoder;
  std::vector<KeyAction> keys;
  decoder.feed("\x1b", keys);
  EXPECT_TRUE(decoder.pending());
  decoder.feed("[", keys);
  decoder.feed("A", keys);
  EXPECT_EQ(keys, std::vector<KeyAction>{KeyAction::other});
  EXPECT_FALSE(decoder.pending());
}

}  // namespace
}  // namespace orlenta::app
