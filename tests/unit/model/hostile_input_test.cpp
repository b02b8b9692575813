// What a hostile or broken server can send, and what the decoders make of it: a clear error or a
// record that is safe to draw, never a crash or a hang.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fixtures.hpp"
#include "orlenta/model/decode.hpp"
#include "orlenta/model/evaluated_alert.hpp"

namespace orlenta::model {
namespace {

std::string outcome_of_server_message(const std::string& text) {
  const auto result = decode_server_message(text);
  if (const auto* error = std::get_if<DecodeError>(&result)) return "error: " + error->text;
  return "decoded";
}

std::string outcome_of_evaluated_alert(const std::string& text) {
  const auto result = decode_evaluated_alert(text);
  if (const auto* error = std::get_if<DecodeError>(&result)) return "error: " + error->text;
  return "decoded";
}

// The full alert fixture with one field's value replaced by `value` (written as raw JSON).
std::string alert_with(const std::string& field, const std::string& value) {
  std::string text = orlenta::testing::read_fixture("alert_full.json");
  const std::string key = "\"" + field + "\":";
  const auto start = text.find(key) + key.size();
  const auto end = text.find_first_of(",}", start);
  return text.replace(start, end - start, value);
}

TEST(HostileServerInput, DecodersRefuseOrAcceptButNeverBreak) {
  const std::string deep(10'000, '[');
  struct Case {
    const char* name;
    std::string text;
    std::string expected_prefix;  // "decoded", or the start of the error text
  };
  const Case cases[] = {
      {"JSON nested 10,000 deep", deep, "error: "},
      {"deep nesting inside an unknown field", R"({"type":"Ping","x":)" + deep, "error: "},
      {"deep nesting as the data of an alert", R"({"type":"Alert","data":)" + deep, "error: data: "},
      {"a number beyond a double", alert_with("price", "1e400"), "error: data.price: "},
      {"minus zero", alert_with("price", "-0"), "decoded"},
      {"every control character escaped in a text",
       alert_with(
           "symbol",
           R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f\u0010\u0011)"
           R"(\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f\u007f")"),
       "decoded"},
      {"raw bytes that are not UTF-8", alert_with("symbol", "\"AB\xFF\xFE\""), "error: "},
      {"an over-long encoding of '/'", alert_with("symbol", "\"A\xC0\xAF\""), "error: "},
      {"an encoded surrogate", alert_with("symbol", "\"A\xED\xA0\x80\""), "error: "},
      {"a lone surrogate escape", alert_with("symbol", R"("A\ud800B")"), "error: "},
      {"a NUL byte outside a string", std::string("{\"type\":\"Ping\"}\0", 16), "error: "},
      {"an empty text", "", "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(outcome_of_server_message(c.text).starts_with(c.expected_prefix))
        << outcome_of_server_message(c.text);
  }
}

TEST(HostileServerInput, EvaluatedAlertsToo) {
  const std::string deep(10'000, '{');
  EXPECT_TRUE(outcome_of_evaluated_alert(deep).starts_with("error: "));
  EXPECT_TRUE(outcome_of_evaluated_alert(R"({"alert":)" + deep).starts_with("error: "));
  EXPECT_TRUE(outcome_of_evaluated_alert("\xFF").starts_with("error: "));
}

}  // namespace
}  // namespace orlenta::model
