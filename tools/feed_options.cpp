#include "feed_options.hpp"

#include <boost/json/parse.hpp>
#include <stdexcept>

namespace orlenta::feed {

namespace asio = boost::asio;
using boost::system::error_code;

void add_options(CLI::App& command, FeedOptions& options, bool tls_required) {
  command
      .add_option("--listen", options.listen, "Address to listen on, HOST:PORT (port 0 picks a free port)")
      ->required();
  auto* cert = command
                   .add_option("--tls-cert", options.tls_cert,
                               tls_required ? "Certificate chain (PEM)"
                                            : "Serve wss with this certificate chain (PEM)")
                   ->check(CLI::ExistingFile);
  auto* key = command.add_option("--tls-key", options.tls_key, "Private key of --tls-cert (PEM)")
                  ->check(CLI::ExistingFile);
  if (tls_required) {
    cert->required();
    key->required();
  }
  cert->needs(key);
  key->needs(cert);
  command.add_option("--api-key", options.api_key,
                     tls_required ? "Refuse clients whose authentication line carries another key"
                                  : "Refuse (HTTP 401) clients whose api_key parameter differs");
  auto* rate =
      command.add_option("--rate", options.rate,
                         "Alerts per second, as N or N/s (default 3/s); other messages go out between them");
  auto* max =
      command.add_flag("--max", options.max, "Send as fast as possible, cycling through pre-rendered alerts");
  rate->excludes(max);
  auto* count =
      command.add_option("--count", options.count, "Stop after N alerts and keep the connection open");
  command.add_flag("--close-after", options.close_after, "After the --count alerts, close the connection")
      ->needs(count);
  auto* replay =
      command.add_option("--replay", options.replay, "Send the messages of a JSON-lines file in order")
          ->check(CLI::ExistingFile);
  add_speed_option(command, options.speed, replay);
  command
      .add_option("--stamp", options.stamp,
                  "Number the paced alerts in their symbols (Q000001, ...) and write \"seq send_time_ns\" "
                  "lines (CLOCK_MONOTONIC) to this file, for latency measurements")
      ->excludes(max);
  command.add_option("--seed", options.seed, "Seed of the synthetic alerts");
}

std::pair<asio::ip::address, unsigned short> parse_listen(const std::string& text) {
  const auto colon = text.rfind(':');
  error_code bad_address;
  std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto address = asio::ip::make_address(host, bad_address);
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (bad_address || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    throw std::invalid_argument("--listen wants IP:PORT, such as 127.0.0.1:0");
  }
  return {address, static_cast<unsigned short>(std::stoul(port))};
}

double parse_rate(std::string text) {
  if (text.ends_with("/s")) text.resize(text.size() - 2);
  std::size_t used = 0;
  double rate = 0;
  try {
    rate = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !(rate > 0)) {
    throw std::invalid_argument("--rate wants a positive number of alerts per second, as N or N/s");
  }
  return rate;
}

void add_speed_option(CLI::App& command, std::string& speed, CLI::Option* replay) {
  command
      .add_option(
          "--speed", speed,
          "With a recording (orlenta --record) as --replay: its spacing in time, scaled (2, 0.5) or max")
      ->needs(replay)
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            return model::parse_replay_speed(text) ? "" : "expected a positive factor (e.g. 2 or 0.5) or max";
          },
          "", "speed"));
}

std::vector<FeedMessage> load_replay(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<FeedMessage> messages;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::optional<std::int64_t> recorded_at;
    auto parsed = model::parse_recording_line(line);
    if (auto* recorded = std::get_if<model::RecordedMessage>(&parsed)) {
      line = std::move(recorded->message);
      recorded_at = recorded->received_unix_nanos;
    }
    // A line that is not JSON is sent as it is (a test of the client's error path).
    error_code ignored;
    const auto value = boost::json::parse(line, ignored);
    bool is_alert = false;
    if (const auto* object = value.if_object()) {
      const auto* type = object->if_contains("type");
      is_alert = type != nullptr && type->is_string() && type->get_string() == "Alert";
    }
    messages.push_back({line, is_alert, recorded_at});
  }
  return messages;
}

}  // namespace orlenta::feed
