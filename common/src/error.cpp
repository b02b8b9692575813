#include "vembrolix/common/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string_view>

#include "vembrolix/common/escape.hpp"

namespace vembrolix::common {

Error os_error(int error_number) {
  return Error{std::strerror(error_number), std::error_code(error_number, std::system_category())};
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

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

// Every kind has its texts: the table follows the enumeration.
const KindText& texts(CommonError::Kind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)];
}

class FailureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vembrolix.failure"; }
  std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::failed:
        return "failed";
      case Errc::cancelled:
        return "request cancelled";
    }
    return "unknown failure";
  }
};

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

const std::error_category& failure_category() noexcept {
  static const FailureCategory category;
  return category;
}

std::error_code make_error_code(Errc code) noexcept {
  return {static_cast<int>(code), failure_category()};
}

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
  return fmt::format("{}{}", texts(kind_).prefix, error_.text);
}

std::optional<std::string> CommonError::cause() const {
  switch (kind_) {
    case Kind::SerializationError:
    case Kind::TomlError:
    case Kind::IoError:
      return error_.text;
    default:
      return std::nullopt;
  }
}

std::string CommonError::debug() const {
  return fmt::format("{}(\"{}\")", texts(kind_).name, escape(error_.text, Escaping::quoted));
}

}  // namespace vembrolix::common
