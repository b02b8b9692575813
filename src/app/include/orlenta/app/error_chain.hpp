#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orlenta::app {

// An error as a chain of messages, outermost context first, the root cause last.
class ErrorChain {
 public:
  explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }
  explicit ErrorChain(std::vector<std::string> messages) : messages_(std::move(messages)) {}

  // Wraps the error in one more context message.
  ErrorChain context(std::string message) && {
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.Move): the analyzer replays coroutine bodies twice
    std::vector<std::string> messages = std::move(messages_);
    messages.insert(messages.begin(), std::move(message));
    return ErrorChain(std::move(messages));
  }
  const std::vector<std::string>& messages() const noexcept { return messages_; }
  // "Error: <outermost>" and, when there are causes, an empty line, "Caused by:" and the causes,
  // indented by four spaces and numbered from 0 when there is more than one.
  std::string report() const;

 private:
  std::vector<std::string> messages_;
};

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}           // NOLINT(google-explicit-constructor)
  Result(ErrorChain error) : value_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const noexcept { return value_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(value_); }
  T&& value() && { return std::get<0>(std::move(value_)); }
  const ErrorChain& error() const& { return std::get<1>(value_); }
  ErrorChain&& error() && { return std::get<1>(std::move(value_)); }

 private:
  std::variant<T, ErrorChain> value_;
};

}  // namespace orlenta::app
