#include "orlenta/display/link_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orlenta/display/screen_text.hpp"

namespace orlenta::display {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// An error text longer than any line shows is cut before it is cleaned.
constexpr std::size_t kMaxErrorBytes = 512;

std::string one_line(std::string_view text) {
  std::string line(text.substr(0, kMaxErrorBytes));
  replace_control_chars(line);  // line feeds and escapes included: one line, nothing that moves the cursor
  return line;
}

}  // namespace

std::string age_text(std::int64_t nanos) {
  const std::int64_t seconds = std::max<std::int64_t>(nanos, 0) / kNanosPerSecond;
  if (seconds < 120) return fmt::format("{}s", seconds);
  if (seconds < std::int64_t{2} * 3600) return fmt::format("{}m", seconds / 60);
  return fmt::format("{}h", seconds / 3600);
}

void LinkState::connected() {
  link_ = Link::connected;
  ++connections_;
  down_since_.reset();
  server_down_since_.reset();  // a new connection: the service tells its state again
}

void LinkState::down_from(std::int64_t now) {
  if (!down_since_) down_since_ = now;
}

void LinkState::lost(std::int64_t now, std::string_view reason) {
  link_ = Link::disconnected;
  down_from(now);
  if (!reason.empty()) last_error_ = one_line(reason);
}

void LinkState::failed(std::int64_t now, std::string_view text) {
  link_ = Link::failed;
  down_from(now);
  if (!text.empty()) last_error_ = one_line(text);
}

void LinkState::server_says(bool connected, std::int64_t now) {
  if (connected) {
    server_down_since_.reset();
  } else if (!server_down_since_) {
    server_down_since_ = now;
  }
}

std::string LinkState::status_text(std::int64_t now) const {
  switch (link_) {
    case Link::waiting:
      return "CONNECTING";
    case Link::connected:
      if (server_down_since_) return "SERVER DISCONNECTED " + age_text(now - *server_down_since_);
      return {};
    case Link::disconnected:
    case Link::failed:
      return "DISCONNECTED " + age_text(now - down_since_.value_or(now)) + " - retrying";
  }
  return {};
}

}  // namespace orlenta::display
