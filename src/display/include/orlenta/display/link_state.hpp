#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orlenta::display {

// The service's link as the consumer reports it, for the status and stats lines. Times are Unix
// nanoseconds.
class LinkState {
 public:
  enum class Link { waiting, connected, disconnected, failed };

  // A connection made.
  void connected();
  // A connection lost or not made, with the failure as the log has it (may be empty).
  void lost(std::int64_t now, std::string_view reason);
  // An error the consumer reports besides (the broker's queue set-up, say).
  void failed(std::int64_t now, std::string_view text);
  // The service's own Status message: whether it says it is connected.
  void server_says(bool connected, std::int64_t now);

  Link link() const noexcept { return link_; }
  // Connections made so far.
  std::uint64_t connections() const noexcept { return connections_; }
  // While the link is down: "CONNECTING" before the first connection, "DISCONNECTED 12s - retrying"
  // after a loss, "SERVER DISCONNECTED 12s" while the service says it is; empty while it is up.
  std::string status_text(std::int64_t now) const;
  // The last failure in one line, safe for the screen; empty when there was none.
  const std::string& last_error() const noexcept { return last_error_; }

 private:
  void down_from(std::int64_t now);

  Link link_ = Link::waiting;
  std::uint64_t connections_ = 0;
  std::optional<std::int64_t> down_since_;
  std::optional<std::int64_t> server_down_since_;
  std::string last_error_;
};

// "5s", "3m", "2h".
std::string age_text(std::int64_t nanos);

}  // namespace orlenta::display
