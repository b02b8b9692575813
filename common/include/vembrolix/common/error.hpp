#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

namespace vembrolix::common {

// Failures whose cause has no code of a library's, a system's or a peer's (the text says what failed),
// and a wait that its awaiter cancelled: a quit cancels every wait in progress.
enum class Errc { failed = 1, cancelled = 2 };
const std::error_category& failure_category() noexcept;
std::error_code make_error_code(Errc code) noexcept;

}  // namespace vembrolix::common

template <>
struct std::is_error_code_enum<vembrolix::common::Errc> : std::true_type {};

namespace vembrolix::common {

// The one shape of a failure below the program's edge: the text that is logged or shown, and the code
// that callers decide on (a broker's reply code, a system error, Errc). A caller reads the text only
// where it is meant to be read: a broker names the object it misses only in its text.
struct Error {
  std::string text;
  std::error_code code = Errc::failed;
  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::variant<T, Error>;

// A system call's failure: the system's text for the error number, and the number as a system error
// code.
Error os_error(int error_number);
// The system's text with its number, as the program's own messages show a system failure:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The error kinds of the messaging library: the area that failed, and its Error. The kind gives the
// display text its prefix; the code stays what the failure below said, so that a caller decides by
// it (a broker's reply code through the pool and the topology, a cancellation).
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

  // Variants whose payload is a plain text. The messaging library's failures keep the code of the
  // failure below (the broker's reply code, a cancellation).
  static CommonError config(std::string text) { return {Kind::ConfigError, {std::move(text)}}; }
  static CommonError rabbitmq(std::string text, std::error_code code = Errc::failed) {
    return {Kind::RabbitMQError, {std::move(text), code}};
  }
  static CommonError websocket(std::string text) { return {Kind::WebSocketError, {std::move(text)}}; }
  static CommonError async(std::string text) { return {Kind::AsyncError, {std::move(text)}}; }
  static CommonError health_check(std::string text) { return {Kind::HealthCheckError, {std::move(text)}}; }
  static CommonError processing(std::string text) { return {Kind::ProcessingError, {std::move(text)}}; }
  static CommonError channel(std::string text) { return {Kind::ChannelError, {std::move(text)}}; }
  static CommonError other(std::string text) { return {Kind::Other, {std::move(text)}}; }
  // Variants that wrap a platform error, which stays available as the underlying cause.
  static CommonError serialization(std::string json_error) {
    return {Kind::SerializationError, {std::move(json_error)}};
  }
  static CommonError toml(std::string toml_error) { return {Kind::TomlError, {std::move(toml_error)}}; }
  static CommonError io(std::error_code error) { return {Kind::IoError, {error.message(), error}}; }

  Kind kind() const noexcept { return kind_; }
  // The kind as an error code of error_category(), for code that decides by kind.
  std::error_code code() const noexcept;
  // The payload and the code of the failure below, for code that decides by what failed.
  const Error& error() const noexcept { return error_; }
  const std::string& payload() const noexcept { return error_.text; }
  // The fixed prefix of the variant followed by the payload's text.
  std::string display() const;
  // The wrapped platform error's text: only SerializationError, TomlError and IoError have one.
  std::optional<std::string> cause() const;
  // The variant name and the payload, as in RabbitMQError("abc").
  std::string debug() const;

  friend bool operator==(const CommonError&, const CommonError&) = default;

 private:
  CommonError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  Error error_;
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
