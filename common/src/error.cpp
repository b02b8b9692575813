/*
 * Turns an error's kind and payload into text and into a std::error_code. One table, indexed by
 * the kind's numeric value, supplies both the user-facing prefix and the bare kind name, so
 * display, debug and the error category draw on the same rows. The code carries just the kind; the
 * payload stays in the CommonError.
 */
#include "vembrolix/common/error.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace vembrolix::common {

namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;
};

// Rows must stand in the numeric order of CommonError::Kind, because lookups cast the kind to an
// index.
constexpr std::array<KindText, 11> kKindTexts{{
    {"ConfigError", "Configuration error: "},
    {"RabbitMQError", "RabbitMQ error: "},
    {"WebSocketError", "WebSocket error: "},
    {"SerializationError", "Serialization error: "},
    {"TomlError", "TOML parse error: "},
    {"IoError", "IO error: "},
    {"AsyncError", "Async error: "},
    {"HealthCheckError", "Health check failed: "},
    {"ProcessingError", "Message processing error: "},
    {"ChannelError", "Channel error: "},
    {"Other", "Unknown error: "},
}};

const KindText& texts(CommonError::Kind kind) {
  return kKindTexts.at(static_cast<std::size_t>(kind));
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vembrolix.common"; }
  std::string message(int code) const override {
    // A std::error_code can hold any int, so the range is checked here instead of indexing
    // blindly.
    if (code < 0 || static_cast<std::size_t>(code) >= kKindTexts.size()) return "unknown error kind";
    return std::string(kKindTexts[static_cast<std::size_t>(code)].name);
  }
};

}  // namespace

const std::error_category& error_category() noexcept {
  // Categories compare by address, so all codes must share this one instance.
  static const Category category;
  return category;
}

std::error_code make_error_code(CommonError::Kind kind) noexcept {
  return {static_cast<int>(kind), error_category()};
}

std::error_code CommonError::code() const noexcept {
  return make_error_code(kind_);
}

std::string CommonError::display() const {
  return fmt::format("{}{}", texts(kind_).prefix, payload_);
}

std::optional<std::string> CommonError::cause() const {
  switch (kind_) {
    case Kind::SerializationError:
    case Kind::TomlError:
    case Kind::IoError:
      return payload_;
    default:
      return std::nullopt;
  }
}

std::string CommonError::debug() const {
  std::string quoted;
  quoted.reserve(payload_.size() + 2);
  quoted.push_back('"');
  for (char c : payload_) {
    // Only quotes and backslashes are escaped: the payload a"b of an IoError gives
    // IoError("a\"b").
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return fmt::format("{}({})", texts(kind_).name, quoted);
}

}  // namespace vembrolix::common
