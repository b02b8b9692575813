#include <gtest/gtest.h>

#include "vembrolix/common/error.hpp"

namespace vembrolix::common {
namespace {

TEST(CommonErrorTest, DisplayCauseAndDebugForms) {
  struct Case {
    CommonError error;
    const char* display;
    std::optional<std::string> cause;
    const char* debug;
  };
  const auto io = CommonError::io(std::make_error_code(std::errc::connection_refused));
  const Case cases[] = {
      {CommonError::config("bad"), "Configuration error: bad", std::nullopt, "ConfigError(\"bad\")"},
      {CommonError::rabbitmq("Failed to connect: refused"), "RabbitMQ error: Failed to connect: refused",
       std::nullopt, "RabbitMQError(\"Failed to connect: refused\")"},
      {CommonError::websocket("w"), "WebSocket error: w", std::nullopt, "WebSocketError(\"w\")"},
      {CommonError::serialization("expected value"), "Serialization error: expected value", "expected value",
       "SerializationError(\"expected value\")"},
      {CommonError::toml("line 1"), "TOML parse error: line 1", "line 1", "TomlError(\"line 1\")"},
      {io, "IO error: Connection refused", "Connection refused", "IoError(\"Connection refused\")"},
      {CommonError::async("a"), "Async error: a", std::nullopt, "AsyncError(\"a\")"},
      {CommonError::health_check("h"), "Health check failed: h", std::nullopt, "HealthCheckError(\"h\")"},
      {CommonError::processing("p"), "Message processing error: p", std::nullopt, "ProcessingError(\"p\")"},
      {CommonError::channel("c"), "Channel error: c", std::nullopt, "ChannelError(\"c\")"},
      {CommonError::other(""), "Unknown error: ", std::nullopt, "Other(\"\")"},
      {CommonError::other("say \"hi\""), "Unknown error: say \"hi\"", std::nullopt,
       "Other(\"say \\\"hi\\\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.cause(), c.cause) << c.display;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CommonErrorTest, TheKindIsAnErrorCodeOfItsOwnCategory) {
  const std::error_code code = CommonError::rabbitmq("Failed to connect").code();
  EXPECT_EQ(code, CommonError::Kind::RabbitMQError);
  EXPECT_NE(code, CommonError::Kind::ChannelError);
  EXPECT_EQ(code.category(), error_category());
  EXPECT_EQ(code.message(), "RabbitMQError");
  // The same number in another category is another error.
  EXPECT_NE(code, std::error_code(code.value(), std::generic_category()));
}

}  // namespace
}  // namespace vembrolix::common
