#pragma once

// A terminal of a fixed size that takes the bytes the display writes and keeps what it shows, so that
// a test compares the whole screen with a literal, as a trader would read it. It knows the sequences
// the display writes: carriage return, line feed, erase to the end of the line, cursor up, home,
// clear screen, autowrap off and on (a line then ends at the last column, each further character
// taking that column's place, as xterm and tmux do), the bell and OSC notifications. Colours and
// styles (SGR) change nothing here: they are checked apart. Any other byte or sequence fails the test.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orlenta::testing {

class TerminalScreen {
 public:
  TerminalScreen(std::size_t columns, std::size_t lines)
      : columns_(columns), cells_(lines, std::vector<std::string>(columns, " ")) {}

  // The cursor at the start of line `line` (0 the top), as text written before left it.
  void put_cursor_on_line(std::size_t line) {
    row_ = line;
    column_ = 0;
  }

  void write(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) at = take(bytes, at);
  }

  // The screen's lines without their trailing blanks, each followed by a line feed.
  std::string text() const {
    std::string text;
    for (const auto& line : cells_) {
      std::string shown;
      for (const std::string& cell : line) shown += cell;
      shown.erase(shown.find_last_not_of(' ') + 1);
      text += shown + '\n';
    }
    return text;
  }

  std::size_t cursor_line() const { return row_; }
  std::size_t cursor_column() const { return column_; }
  // Lines pushed off the top by line feeds on the last line.
  std::size_t scrolled() const { return scrolled_; }
  bool autowrap() const { return autowrap_; }
  std::size_t bells() const { return bells_; }
  const std::vector<std::string>& notifications() const { return notifications_; }

 private:
  std::size_t take(std::string_view bytes, std::size_t at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte == '\r') {
      column_ = 0;
      wrap_pending_ = false;
      return at + 1;
    }
    if (byte == '\n') {
      line_feed();
      return at + 1;
    }
    if (byte == '\a') {
      ++bells_;
      return at + 1;
    }
    if (byte == 0x1b) return escape(bytes, at);
    if (byte < 0x20 || byte == 0x7f) {
      ADD_FAILURE() << "control byte " << static_cast<int>(byte) << " at " << at;
      return at + 1;
    }
    std::size_t length = 1;
    if (byte >= 0xf0) {
      length = 4;
    } else if (byte >= 0xe0) {
      length = 3;
    } else if (byte >= 0xc0) {
      length = 2;
    }
    print(std::string(bytes.substr(at, length)));
    return at + length;
  }

  void print(std::string character) {
    if (wrap_pending_) {
      column_ = 0;
      line_feed();
    }
    cells_[row_][column_] = std::move(character);
    if (column_ + 1 < columns_) {
      ++column_;
    } else if (autowrap_) {
      wrap_pending_ = true;
    }
  }

  void line_feed() {
    wrap_pending_ = false;
    if (row_ + 1 < cells_.size()) {
      ++row_;
      return;
    }
    cells_.erase(cells_.begin());
    cells_.emplace_back(columns_, " ");
    ++scrolled_;
  }

  std::size_t escape(std::string_view bytes, std::size_t at) {
    if (bytes.substr(at + 1, 1) == "]") {  // OSC, up to the bell
      const std::size_t end = bytes.find('\a', at);
      if (end == std::string_view::npos) {
        ADD_FAILURE() << "unterminated OSC at " << at;
        return bytes.size();
      }
      notifications_.emplace_back(bytes.substr(at + 2, end - at - 2));
      return end + 1;
    }
    if (bytes.substr(at + 1, 1) != "[") {
      ADD_FAILURE() << "unknown escape at " << at;
      return at + 1;
    }
    std::size_t end = at + 2;
    while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) ++end;
    if (end == bytes.size()) {
      ADD_FAILURE() << "unterminated CSI at " << at;
      return end;
    }
    const std::string_view parameters = bytes.substr(at + 2, end - at - 2);
    const char final_byte = bytes[end];
    wrap_pending_ = wrap_pending_ && final_byte == 'm';
    if (final_byte == 'm') {
      // Colours and styles: checked apart.
    } else if (final_byte == 'K' && parameters.empty()) {
      for (std::size_t column = column_; column < columns_; ++column) cells_[row_][column] = " ";
    } else if (final_byte == 'A' && !parameters.empty()) {
      const std::size_t up = std::stoul(std::string(parameters));
      row_ = up > row_ ? 0 : row_ - up;
    } else if (final_byte == 'H' && parameters.empty()) {
      row_ = 0;
      column_ = 0;
    } else if (final_byte == 'J' && parameters == "2") {
      for (auto& line : cells_) line.assign(columns_, " ");
    } else if ((final_byte == 'l' || final_byte == 'h') && parameters == "?7") {
      autowrap_ = final_byte == 'h';
    } else {
      ADD_FAILURE() << "unknown sequence ESC [" << parameters << final_byte << " at " << at;
    }
    return end + 1;
  }

  std::size_t columns_;
  std::vector<std::vector<std::string>> cells_;  // each cell one character
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  bool autowrap_ = true;
  bool wrap_pending_ = false;
  std::size_t scrolled_ = 0;
  std::size_t bells_ = 0;
  std::vector<std::string> notifications_;
};

// A literal screen written as a raw string that starts on the line after its opening: the text
// without that first line feed.
inline std::string screen(std::string_view literal) {
  if (literal.starts_with('\n')) literal.remove_prefix(1);
  return std::string(literal);
}

}  // namespace orlenta::testing
