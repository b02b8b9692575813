// The one escaper's diagnostic and JSON forms (the outside form is the log's: log_test.cpp).

#include "vembrolix/common/escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vembrolix/common/error.hpp"

namespace vembrolix::common {
namespace {

TEST(Escape, QuotedAndJsonFormsEscapeWhatWouldBreakTheirQuotes) {
  struct Case {
    std::string in;
    std::string quoted;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {R"(say "hi" \o/)", R"(say \"hi\" \\o/)", R"(say \"hi\" \\o/)"},
      {"a\nb\r\tc", R"(a\nb\r\tc)", R"(a\u000ab\u000d\u0009c)"},
      {"esc\x1b nul" + std::string(1, '\0'), R"(esc\u{1b} nul\u{0})", R"(esc\u001b nul\u0000)"},
      // What is not a control below 0x20 stays as it is: DEL, UTF-8, and bytes that are not UTF-8.
      {"del\x7f \xc3\xa9 \xff", "del\x7f \xc3\xa9 \xff", "del\x7f \xc3\xa9 \xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape(c.in, Escaping::quoted), c.quoted) << c.in;
    EXPECT_EQ(escape(c.in, Escaping::json), c.json) << c.in;
  }
}

TEST(Escape, TheDebugFormOfAnErrorEscapesItsPayloadLikeAnyQuotedText) {
  EXPECT_EQ(CommonError::other("two\nlines").debug(), R"(Other("two\nlines"))");
}

}  // namespace
}  // namespace vembrolix::common
