#include "orlenta/app/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>

#include "orlenta/display/display_config.hpp"
#include "orlenta/model/recording.hpp"
#include "orlenta/model/version.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace orlenta::app {

namespace {

constexpr const char* kShortAbout = "Orlenta - Real-time terminal display of trading alerts";
constexpr const char* kLongAbout =
    "Orlenta - Real-time terminal display of trading alerts\n\n"
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling terminal "
    "view. Connects to RabbitMQ to consume enriched alerts.\n\n"
    "The API key and a password in the RabbitMQ URL are wiped from the process's argument list as soon "
    "as they are read, but another user's process listing can catch them before that: the environment "
    "variables API_KEY and RABBITMQ_URL (or the configuration file) are the safer way to pass them.";

// CLI11 would read "-1" as a huge unsigned number: only digits are a count, within the bounds.
CLI::Validator count_in(std::uint64_t least, std::uint64_t most) {
  return CLI::Validator(
      [least, most](std::string& text) -> std::string {
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) return "invalid digit found in string";
        const auto first_digit = std::min(text.find_first_not_of('0'), text.size());
        const bool within =
            text.size() - first_digit <= 19 && std::stoull(text) >= least && std::stoull(text) <= most;
        return within ? "" : fmt::format("{} is not in {}..={}", text, least, most);
      },
      "", "unsigned count");
}

}  // namespace

std::variant<Args, EarlyExit> parse_args(int argc, const char* const* argv) {
  Args args;
  CLI::App app{kShortAbout, "orlenta"};
  app.set_help_flag();  // -h and --help differ: short and long description
  bool short_help = false;
  bool long_help = false;
  bool version = false;
  app.add_flag("-h", short_help, "Print help (see more with '--help')");
  app.add_flag("--help", long_help, "Print help (see a summary with '-h')");
  app.add_flag("-V,--version", version, "Print version");

  std::string rabbitmq_url;
  std::string websocket_url;
  std::string api_key;
  std::string tier;
  std::uint64_t lines = 0;
  app.add_option("-c,--config", args.config, "Path to configuration file")
      ->type_name("CONFIG")
      ->envname("VEMBROLIX_CONFIG")
      ->capture_default_str();
  auto* rabbitmq_option =
      app.add_option("--rabbitmq-url", rabbitmq_url, "RabbitMQ URL (overrides config file)")
          ->type_name("RABBITMQ_URL")
          ->envname("RABBITMQ_URL")
          ->check(CLI::Validator(
              [](const std::string& text) -> std::string {
                const auto urls = vembrolix::rabbitmq::split_broker_urls(text);
                const bool empty_node =
                    urls.size() > 1 &&
                    std::any_of(urls.begin(), urls.end(), [](const std::string& url) { return url.empty(); });
                return empty_node ? "an empty URL in the list of brokers" : "";
              },
              "", "broker URLs"));
  auto* websocket_option =
      app.add_option("--websocket-url", websocket_url,
                     fmt::format("WebSocket URL (overrides RabbitMQ connection) e.g., wss://{}/api/ws/alerts",
                                 kAlertHost))
          ->type_name("WEBSOCKET_URL")
          ->envname("WEBSOCKET_URL");
  // CLI11 never prints an environment variable's value, so the key stays out of the help.
  auto* api_key_option = app.add_option("--api-key", api_key, "API key for authentication")
                             ->type_name("API_KEY")
                             ->envname("API_KEY");
  app.add_option("--protocol", args.protocol, "Transport protocol: ws (default) or quic")
      ->type_name("PROTOCOL")
      ->envname("PROTOCOL")
      ->capture_default_str();
  app.add_option("--quic-url", args.quic_url, "QUIC URL (used when --protocol quic)")
      ->type_name("QUIC_URL")
      ->envname("QUIC_URL")
      ->capture_default_str();
  auto* tier_option =
      app.add_option("-t,--tier", tier, "Minimum quality tier to display (A, B, or C)")->type_name("TIER");
  auto* lines_option = app.add_option("-n,--lines", lines, "Number of alert lines to display")
                           ->type_name("LINES")
                           ->check(count_in(0, display::kMaxDisplayLines));
  app.add_flag("--standard", args.standard, "Use standard display mode (2 lines per alert with company info)")
      ->disable_flag_override();

  app.add_flag("--interactive", args.interactive,
               "Keys to freeze, scroll, filter and search the alerts, a stats line and help (press ?)")
      ->disable_flag_override();
  app.add_flag("--no-color", args.no_color, "Draw the table without colours")->disable_flag_override();
  std::string notify;
  auto* notify_option =
      app.add_option("--notify", notify,
                     "A notification for each tier-A alert: osc9, osc777 (terminal sequences) or exec:CMD "
                     "(runs CMD, no shell, with the alert as a JSON line on its standard input)")
          ->type_name("HOW")
          ->check(CLI::Validator(
              [](const std::string& text) -> std::string {
                if (text == "osc9" || text == "osc777") return "";
                if (text.rfind("exec:", 0) == 0 && text.find_first_not_of(' ', 5) != std::string::npos) {
                  return "";
                }
                return "expected osc9, osc777 or exec:CMD";
              },
              "", "notification"));

  std::string record;
  std::string replay;
  auto* record_option =
      app.add_option("--record", record, "Append every message received to FILE, one JSON line each")
          ->type_name("FILE");
  auto* replay_option =
      app.add_option("--replay", replay,
                     "Show a recording made with --record (a file, a pipe or a FIFO) instead of connecting")
          ->type_name("FILE")
          ->excludes(record_option);
  app.add_option("--speed", args.speed,
                 "Replay speed: a factor of the recorded pace from 0.01 to 1000000 (2, 0.5) or max")
      ->type_name("X")
      ->needs(replay_option)
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            return model::parse_replay_speed(text)
                       ? ""
                       : "expected a factor from 0.01 to 1000000 (e.g. 2 or 0.5) or max";
          },
          "", "speed"));

  std::string backfill;
  auto* backfill_option =
      app.add_option("--backfill", backfill,
                     "Over RabbitMQ, first show the alerts of the last AGE (30m, 2h; at most 10Y) from the "
                     "exchange's history stream")
          ->type_name("AGE")
          ->excludes(replay_option)
          ->check(CLI::Validator(
              [](const std::string& text) -> std::string {
                return vembrolix::rabbitmq::parse_stream_age(text)
                           ? ""
                           : "expected a count and s, m, h or D (e.g. 30m), at most 10 years";
              },
              "", "age"));

  std::uint64_t max_fps = 0;
  auto* max_fps_option =
      app.add_option("--max-fps", max_fps,
                     "Draw at most N frames a second; a burst's last alert is still on screen within a frame "
                     "(the interactive mode draws at most 60)")
          ->type_name("N")
          ->check(count_in(1, display::kMaxFramesPerSecond));
  app.add_flag("--fit", args.fit,
               "Choose the columns that fit the terminal's width (the interactive mode does so by default)")
      ->disable_flag_override();
  app.add_flag(
         "--show-link", args.show_link,
         "Show on the status line when the link to the service is down (the interactive mode's default)")
      ->disable_flag_override();

  std::vector<std::string> arguments;
  for (int i = argc - 1; i >= 1; --i) arguments.emplace_back(argv[i]);  // CLI11 wants them reversed
  try {
    app.parse(arguments);
  } catch (const CLI::ParseError& error) {
    // Help and version win over the other options' errors.
    if (!short_help && !long_help && !version) {
      return EarlyExit{
          2, "",
          fmt::format("error: {}\n\nUsage: orlenta [OPTIONS]\n\nFor more information, try '--help'.\n",
                      error.what())};
    }
  }
  if (short_help || long_help) {
    app.description(long_help ? kLongAbout : kShortAbout);
    return EarlyExit{0, app.help(), ""};
  }
  if (version) return EarlyExit{0, fmt::format("orlenta {}\n", model::version_text()), ""};

  if (rabbitmq_option->count() > 0) args.rabbitmq_url = rabbitmq_url;
  if (websocket_option->count() > 0) args.websocket_url = websocket_url;
  if (api_key_option->count() > 0) args.api_key = api_key;
  if (tier_option->count() > 0) args.tier = tier;
  if (lines_option->count() > 0) args.lines = lines;
  if (notify_option->count() > 0) args.notify = notify;
  if (record_option->count() > 0) args.record = record;
  if (replay_option->count() > 0) args.replay = replay;
  if (backfill_option->count() > 0) args.backfill = backfill;
  if (max_fps_option->count() > 0) args.max_fps = max_fps;
  return args;
}

void wipe_secret_arguments(int argc, char** argv) {
  auto wipe = [](char* text, std::size_t offset, std::size_t length) {
    std::fill_n(text + offset, length, 'x');
  };
  auto wipe_value = [&wipe](std::string_view option, char* text) {
    if (option == "--api-key") {
      wipe(text, 0, std::strlen(text));
    } else if (option == "--rabbitmq-url") {
      // Each URL of a list has its own password.
      std::size_t start = 0;
      for (const std::string& url : vembrolix::rabbitmq::split_broker_urls(text)) {
        if (auto password = vembrolix::rabbitmq::url_password(url)) {
          wipe(text, start + password->offset, password->length);
        }
        start += url.size() + 1;
      }
    }
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--") break;
    const auto equals = argument.find('=');
    if (argument.rfind("--", 0) == 0 && equals != std::string_view::npos) {
      wipe_value(argument.substr(0, equals), argv[i] + equals + 1);
    } else if (i + 1 < argc) {
      wipe_value(argument, argv[i + 1]);
    }
  }
}

}  // namespace orlenta::app
