#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

namespace vembrolix::common {

// The one error kind of the messaging library. Each variant names the area that failed.
class CommonError {
 public:
  enum class Kind {
    ConfigError,
    RabbitMQError,
    WebSocketError,
    SerializationError,
    TomlError,
    IoError,
    AsyncError,
    HealthCheckError,
    ProcessingError,
    ChannelError,
    Other,
  };

  // Variants whose payload is a plain text.
  static CommonError config(std::string text) { return {Kind::ConfigError, std::move(text)}; }
  static CommonError rabbitmq(std::string text) { return {Kind::RabbitMQError, std::move(text)}; }
  static CommonError websocket(std::string text) { return {Kind::WebSocketError, std::move(text)}; }
  static CommonError async(std::string text) { return {Kind::AsyncError, std::move(text)}; }
  static CommonError health_check(std::string text) { return {Kind::HealthCheckError, std::move(text)}; }
  static CommonError processing(std::string text) { return {Kind::ProcessingError, std::move(text)}; }
  static CommonError channel(std::string text) { return {Kind::ChannelError, std::move(text)}; }
  static CommonError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // Variants that wrap a platform error, which stays available as the underlying cause.
  static CommonError serialization(std::string json_error) {
    return {Kind::SerializationError, std::move(json_error)};
  }
  static CommonError toml(std::string toml_error) { return {Kind::TomlError, std::move(toml_error)}; }
  static CommonError io(std::error_code error) { return {Kind::IoError, error.message()}; }

  Kind kind() const noexcept { return kind_; }
  // The kind as an error code of error_category(), for code that decides by kind.
  std::error_code code() const noexcept;
  const std::string& payload() const noexcept { return payload_; }
  // The fixed prefix of the variant followed by the payload's text.
  std::string display() const;
  // The wrapped platform error's text: only SerializationError, TomlError and IoError have one.
  std::optional<std::string> cause() const;
  // The variant name and the payload, as in RabbitMQError("abc").
  std::string debug() const;

  friend bool operator==(const CommonError&, const CommonError&) = default;

 private:
  CommonError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// The category of CommonError's kinds; a code's message is the kind's name ("RabbitMQError").
const std::error_category& error_category() noexcept;
std::error_code make_error_code(CommonError::Kind kind) noexcept;

}  // namespace vembrolix::common

template <>
struct std::is_error_code_enum<vembrolix::common::CommonError::Kind> : std::true_type {};

namespace vembrolix::common {

template <typename T>
using CommonResult = std::variant<T, CommonError>;

}  // namespace vembrolix::common
