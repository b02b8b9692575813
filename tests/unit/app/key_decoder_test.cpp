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

TEST(KeyDecoderTest, KeysOfTheInteractiveMode) {
  using Code = Key::Code;
  const auto of = [](Code code) { return Key::of(code); };
  const auto chars = [](std::string text) { return Key::character(std::move(text)); };
  struct Case {
    std::string bytes;
    std::vector<Key> expected;
  };
  const Case cases[] = {
      {"f/ ", {chars("f"), chars("/"), chars(" ")}},
      {"\r\n", {of(Code::enter), of(Code::enter)}},
      {"\x7f\x08", {of(Code::backspace), of(Code::backspace)}},
      {"\x03", {of(Code::ctrl_c)}},
      {"\x1b[A\x1b[B\x1bOA\x1bOB", {of(Code::up), of(Code::down), of(Code::up), of(Code::down)}},
      {"\x1b[1;5A", {of(Code::up)}},  // Ctrl+Up
      {"\x1b[5~\x1b[6~", {of(Code::page_up), of(Code::page_down)}},
      {"\x1b[H\x1b[1~\x1b[7~\x1bOH", {of(Code::home), of(Code::home), of(Code::home), of(Code::home)}},
      {"\x1b[F\x1b[4~\x1b[8~\x1bOF", {of(Code::end), of(Code::end), of(Code::end), of(Code::end)}},
      {"\x1b[C\x1b[200~\x1bOP\x01", {of(Code::other), of(Code::other), of(Code::other), of(Code::other)}},
      {"\x1b[" + std::string(40, '1') + "~x", {of(Code::other), chars("x")}},  // too long for a key
      {"\xc3\xa9\xf0\x9f\x98\x80", {chars("\xc3\xa9"), chars("\xf0\x9f\x98\x80")}},
      {"\xc3x", {of(Code::other)}},  // a broken character: one key, the byte after it swallowed
      {"\x1bq\x1b\r", {chars("q"), of(Code::enter)}},  // Alt with a key: the key
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    decoder.feed(c.bytes, keys);
    EXPECT_EQ(keys, c.expected) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(decoder.pending()) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace orlenta::app
