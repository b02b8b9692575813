#pragma once

// The code base's one text escaper, in the three forms that its readers need. UTF-8 characters are
// kept whole in every form.

#include <cstddef>
#include <string>
#include <string_view>

namespace vembrolix::common {

enum class Escaping {
  // Text from outside (a server, a broker, a file) for a log line or standard error: control
  // characters as \n, \r, \t or \x1b, C1 controls as \u{9b}, bytes that are not UTF-8 as \xNN. Such a
  // line can neither start a forged record nor run escapes in a terminal.
  outside,
  // A text shown between double quotes in a diagnostic form, as in RabbitMQError("say \"hi\""):
  // quotes and backslashes escaped, control characters as \n, \r, \t or \u{1b}.
  quoted,
  // The content of a JSON string: quotes and backslashes escaped, control characters as \u001b.
  json,
};

// `text` in the given form. A text longer than `limit` bytes is cut there (never inside a
// character), and its full length is said after it.
std::string escape(std::string_view text, Escaping form, std::size_t limit = std::string_view::npos);

}  // namespace vembrolix::common
