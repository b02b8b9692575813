#include "orlenta/app/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <sstream>

#include "orlenta/model/utf8.hpp"
#include "vembrolix/common/error.hpp"
#include "vembrolix/common/files.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace orlenta::app {

using vembrolix::common::os_error_text;

namespace {

// An hour: a longer heartbeat would leave a frozen node unnoticed for hours.
constexpr std::uint64_t kMaxHeartbeatS = 3600;

std::string describe(const toml::node& node) {
  std::ostringstream text;
  node.visit([&text](const auto& value) {
    using Node = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<Node, toml::table>) {
      text << "a table";
    } else if constexpr (std::is_same_v<Node, toml::array>) {
      text << "an array";
    } else if constexpr (toml::is_string<Node>) {
      text << "string " << value;
    } else if constexpr (toml::is_integer<Node>) {
      text << "integer " << value;
    } else if constexpr (toml::is_floating_point<Node>) {
      text << "floating point " << value;
    } else if constexpr (toml::is_boolean<Node>) {
      text << "boolean " << value;
    } else {
      text << "date-time " << value;
    }
  });
  return text.str();
}

// A key with a value of the wrong type or out of range ends the reading with the cause of the error
// chain; parse_config adds its context.
[[noreturn]] void fail(std::string_view section, std::string_view key, const toml::node& node,
                       std::string_view expected) {
  const auto& where = node.source().begin;
  throw ErrorChain(fmt::format("invalid type: {}, expected {} for key `{}.{}` at line {}, column {}",
                               describe(node), expected, section, key, where.line, where.column));
}

void read_text(const toml::table& table, std::string_view section, std::string_view key, std::string& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  const auto* value = node->as_string();
  if (value == nullptr) fail(section, key, *node, "a string");
  out = value->get();
}

void read_text(const toml::table& table, std::string_view section, std::string_view key,
               std::optional<std::string>& out) {
  if (table.get(key) == nullptr) return;
  std::string text;
  read_text(table, section, key, text);
  out = std::move(text);
}

// A stream age as RabbitMQ writes it ("30m", "24h"); nothing when the key is absent.
void read_stream_age(const toml::table& table, std::string_view section, std::string_view key,
                     std::optional<std::string>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  constexpr std::string_view kExpected = "an age like `30m` (a count and s, m, h, D, M or Y)";
  const auto* text = node->as_string();
  if (text == nullptr) fail(section, key, *node, kExpected);
  if (!vembrolix::rabbitmq::parse_stream_age(text->get())) {
    const auto& where = node->source().begin;
    const bool too_long = vembrolix::rabbitmq::stream_age_of(text->get()).has_value();
    throw ErrorChain(fmt::format(
        "invalid value: string \"{}\", expected {} for key `{}.{}` at line {}, column {}", text->get(),
        too_long ? "an age of at most 10 years (10Y)" : kExpected, section, key, where.line, where.column));
  }
  out = text->get();
}

// `rabbitmq.url`: one URL, or an array of them (the nodes of a cluster).
void read_broker_urls(const toml::table& table, RabbitMQConfig& out) {
  const toml::node* node = table.get("url");
  if (node == nullptr) return;
  const auto* list = node->as_array();
  if (list == nullptr) {
    read_text(table, "rabbitmq", "url", out.url);
    return;
  }
  if (list->empty()) fail("rabbitmq", "url", *node, "a string or a non-empty array of strings");
  std::vector<std::string> urls;
  for (const toml::node& item : *list) {
    const auto* url = item.as_string();
    if (url == nullptr) fail("rabbitmq", "url", item, "a string");
    if (url->get().empty()) {
      const auto& where = item.source().begin;
      throw ErrorChain(
          fmt::format("invalid value: empty string, expected a broker URL for each node of key "
                      "`rabbitmq.url` at line {}, column {}",
                      where.line, where.column));
    }
    urls.push_back(url->get());
  }
  out.url = urls.front();
  out.more_urls.assign(urls.begin() + 1, urls.end());
}

void read_bool(const toml::table& table, std::string_view section, std::string_view key, bool& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  const auto* value = node->as_boolean();
  if (value == nullptr) fail(section, key, *node, "a boolean");
  out = value->get();
}

// Integers must be TOML integers (no floats) within the range of the field, or the key's own
// bounds where it has them.
template <typename Unsigned>
void read_unsigned(const toml::table& table, std::string_view section, std::string_view key, Unsigned& out,
                   std::uint64_t bound = std::numeric_limits<Unsigned>::max(), std::uint64_t least = 0) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  const auto* value = node->as_integer();
  const std::string expected = fmt::format("an integer from {} to {}", least, bound);
  if (value == nullptr) fail(section, key, *node, expected);
  const std::int64_t number = value->get();
  if (number < 0) fail(section, key, *node, expected);
  if (static_cast<std::uint64_t>(number) > bound || static_cast<std::uint64_t>(number) < least) {
    const auto& where = node->source().begin;
    throw ErrorChain(
        fmt::format("invalid value: integer {}, expected {} for key `{}.{}` at line {}, column {}", number,
                    expected, section, key, where.line, where.column));
  }
  out = static_cast<Unsigned>(number);
}

// A day: longer than a trading session is no silence worth a mark.
constexpr std::uint64_t kMaxStaleAfterS = 86400;

// A string that must be one of two names; nothing when the key is absent.
std::optional<std::string> read_choice(const toml::table& table, std::string_view section,
                                       std::string_view key, std::string_view first,
                                       std::string_view second) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const std::string expected = fmt::format("`{}` or `{}`", first, second);
  const auto* name = node->as_string();
  if (name == nullptr) fail(section, key, *node, expected);
  if (name->get() != first && name->get() != second) {
    const auto& where = node->source().begin;
    throw ErrorChain(fmt::format("unknown variant `{}`, expected {} for key `{}.{}` at line {}, column {}",
                                 name->get(), expected, section, key, where.line, where.column));
  }
  return name->get();
}

const toml::table* section_table(const toml::table& root, std::string_view name, bool required) {
  const toml::node* node = root.get(name);
  if (node == nullptr) {
    if (required) throw ErrorChain(fmt::format("missing field `{}`", name));
    return nullptr;
  }
  const auto* table = node->as_table();
  if (table == nullptr) {
    const auto& where = node->source().begin;
    throw ErrorChain(fmt::format("invalid type: {}, expected a table for `{}` at line {}, column {}",
                                 describe(*node), name, where.line, where.column));
  }
  return table;
}

Config build_config(const toml::table& root) {
  Config config;
  const auto& agent = *section_table(root, "agent", true);
  read_text(agent, "agent", "id", config.agent.id);
  read_text(agent, "agent", "log_level", config.agent.log_level);

  if (const auto* connection = section_table(root, "connection", false)) {
    read_text(*connection, "connection", "websocket_url", config.connection.websocket_url);
    read_text(*connection, "connection", "quic_url", config.connection.quic_url);
    read_text(*connection, "connection", "protocol", config.connection.protocol);
    read_text(*connection, "connection", "api_key", config.connection.api_key);
  }

  if (const auto* rabbitmq = section_table(root, "rabbitmq", false)) {
    config.rabbitmq = RabbitMQConfig{};  // a present section takes the key defaults
    read_broker_urls(*rabbitmq, config.rabbitmq);
    read_text(*rabbitmq, "rabbitmq", "alerts_exchange", config.rabbitmq.alerts_exchange);
    read_unsigned(*rabbitmq, "rabbitmq", "prefetch_count", config.rabbitmq.prefetch_count);
    if (auto kind = read_choice(*rabbitmq, "rabbitmq", "queue_type", "classic", "quorum")) {
      config.rabbitmq.queue_type = std::move(*kind);
    }
    read_unsigned(*rabbitmq, "rabbitmq", "heartbeat_s", config.rabbitmq.heartbeat_s, kMaxHeartbeatS, 1);
    read_stream_age(*rabbitmq, "rabbitmq", "backfill", config.rabbitmq.backfill);
    std::optional<std::string> max_age;
    read_stream_age(*rabbitmq, "rabbitmq", "history_max_age", max_age);
    if (max_age) config.rabbitmq.history_max_age = std::move(*max_age);
    if (auto source = read_choice(*rabbitmq, "rabbitmq", "source", "queue", "stream")) {
      config.rabbitmq.source = std::move(*source);
    }
    std::optional<std::string> resume_max_age;
    read_stream_age(*rabbitmq, "rabbitmq", "resume_max_age", resume_max_age);
    if (resume_max_age) config.rabbitmq.resume_max_age = std::move(*resume_max_age);
  }

  const auto& display = *section_table(root, "display", true);
  read_unsigned(display, "display", "max_alerts", config.display.max_alerts, display::kMaxHeldAlerts);
  read_text(display, "display", "min_tier", config.display.min_tier);
  read_bool(display, "display", "audio_alerts", config.display.audio_alerts);
  read_unsigned(display, "display", "update_interval_ms", config.display.update_interval_ms,
                display::kMaxUpdateIntervalMs);
  read_unsigned(display, "display", "display_lines", config.display.display_lines, display::kMaxDisplayLines);
  if (auto mode = read_choice(display, "display", "display_mode", "compact", "standard")) {
    config.display.display_mode =
        *mode == "compact" ? display::DisplayMode::compact : display::DisplayMode::standard;
  }
  read_bool(display, "display", "always_on_top", config.display.always_on_top);
  read_bool(display, "display", "interactive", config.display.interactive);
  read_text(display, "display", "record_file", config.record_file);
  if (display.contains("max_fps")) {
    std::uint64_t fps = 0;
    read_unsigned(display, "display", "max_fps", fps, display::kMaxFramesPerSecond, 1);
    config.display.max_fps = fps;
  }
  if (display.contains("fit")) {
    bool fit = false;
    read_bool(display, "display", "fit", fit);
    config.display.fit = fit;
  }
  if (display.contains("show_link")) {
    bool show_link = false;
    read_bool(display, "display", "show_link", show_link);
    config.display.show_link = show_link;
  }
  if (display.contains("stale_after_s")) {
    std::uint64_t seconds = 0;
    read_unsigned(display, "display", "stale_after_s", seconds, kMaxStaleAfterS, 1);
    config.display.stale_after_s = seconds;
  }
  return config;
}

constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

}  // namespace

Result<Config> parse_config(std::string_view toml_text, const std::string& path) {
  const std::string context = "Failed to parse config: " + path;
  try {
    const toml::table root = toml::parse(toml_text, path);
    return build_config(root);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return ErrorChain(
        std::vector<std::string>{context, fmt::format("TOML parse error at line {}, column {}: {}",
                                                      where.line, where.column, error.description())});
  } catch (ErrorChain& cause) {
    return std::move(cause).context(context);
  }
}

Result<Config> load_config(const std::string& path) {
  auto read_failure = [&path](std::string cause) {
    return ErrorChain(std::vector<std::string>{"Failed to read config: " + path, std::move(cause)});
  };
  // Without blocking: a FIFO that nobody writes to would hold the start.
  namespace files = vembrolix::common::files;
  auto opened = files::open_for_reading(path, files::ReadKind::regular);
  if (auto* error = std::get_if<vembrolix::common::Error>(&opened)) {
    return read_failure(error->code.category() == std::system_category() ? os_error_text(error->code.value())
                                                                         : std::move(error->text));
  }
  const files::UniqueFd file = std::get<files::UniqueFd>(std::move(opened));
  const int fd = file.get();
  // A settings file is a few hundred bytes; anything far larger is a mistake (a log or a data file
  // named by accident), refused before it costs seconds and hundreds of megabytes to parse.
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return read_failure(os_error_text(errno));
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > kMaxConfigBytes) {
      return read_failure(fmt::format("the file is larger than {} bytes", kMaxConfigBytes));
    }
  }
  // The file is read as UTF-8 text: anything else is a read failure, not a TOML one.
  if (auto problem = model::utf8::validation_error(text)) {
    return read_failure("the file is not valid UTF-8: " + problem->text);
  }
  return parse_config(text, path);
}

}  // namespace orlenta::app
