// Cost of turning one message of each transport into its display row: decoding a WebSocket/QUIC
// Alert message, decoding a broker body, and decoding plus conversion.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "feed_synth.hpp"
#include "orlenta/model/decode.hpp"
#include "orlenta/model/evaluated_alert.hpp"
#include "orlenta/model/utf8.hpp"
#include "time_zone.hpp"

namespace {

using namespace orlenta::model;

std::string read_fixture(const std::string& name) {
  const auto path = std::filesystem::path(ORLENTA_SOURCE_DIR) / "tests" / "fixtures" / name;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open fixture " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A fixed zone, so that local times cost the same on every machine.
void use_new_york_time() {
  orlenta::bench::use_time_zone("EST5EDT,M3.2.0,M11.1.0");
}

// An Alert message of about 1.4 KB with every optional field present.
void BM_DecodeAlertMessage(benchmark::State& state) {
  use_new_york_time();
  const std::string text = read_fixture("alert_full.json");
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    auto message = decode_server_message(text);
    if (!std::holds_alternative<ServerMessage>(message)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAlertMessage);

// 10,000 different alerts of every kind from the local feed's synthesizer, stamped across a trading
// day, decoded one after the other in a zone with daylight saving time (the system's zone database
// for New York, as a user would set TZ): local times must not cost a system call per alert.
void BM_DecodeTypicalAlerts(benchmark::State& state) {
  orlenta::bench::use_time_zone("America/New_York");
  orlenta::feed::Synthesizer synthesizer(7);
  std::vector<std::string> alerts;
  std::size_t bytes = 0;
  auto when =
      std::chrono::system_clock::time_point(std::chrono::seconds(1772461805));  // 2026-03-02 09:30 EST
  while (alerts.size() < 10'000) {
    auto message = synthesizer.next(when);
    when += std::chrono::seconds(3);  // ten thousand alerts over about eight hours
    if (!message.is_alert) continue;
    bytes += message.text.size();
    alerts.push_back(std::move(message.text));
  }
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    for (const std::string& text : alerts) {
      auto message = decode_server_message(text);
      if (!std::holds_alternative<ServerMessage>(message)) state.SkipWithError("decoding failed");
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * alerts.size()));
}
BENCHMARK(BM_DecodeTypicalAlerts)->Unit(benchmark::kMillisecond);

// The same message as the WebSocket and QUIC paths decode it: the transport checks that the text is
// UTF-8 (a fast pass over plain ASCII), the decoder then does not check again. In New York's zone from
// the system's database, as a user would set it.
void BM_DecodeAlertAsTheTransportsDo(benchmark::State& state) {
  orlenta::bench::use_time_zone("America/New_York");
  const std::string text = read_fixture("alert_full.json");
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    if (!orlenta::model::utf8::is_valid(text)) state.SkipWithError("not UTF-8");
    auto message = decode_server_message(text, Utf8::known_valid);
    if (!std::holds_alternative<ServerMessage>(message)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAlertAsTheTransportsDo);

// The transports' UTF-8 check of the same message alone.
void BM_Utf8CheckOfATypicalAlert(benchmark::State& state) {
  const std::string text = read_fixture("alert_full.json");
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    benchmark::DoNotOptimize(orlenta::model::utf8::is_valid(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8CheckOfATypicalAlert);

// The same message with "data" before "type": the row's events are held and played back.
void BM_DecodeAlertMessageDataFirst(benchmark::State& state) {
  use_new_york_time();
  const std::string fixture = read_fixture("alert_full.json");
  const std::string prefix = R"({"type":"Alert","data":)";
  const std::string data = fixture.substr(prefix.size(), fixture.rfind('}') - prefix.size());
  const std::string text = R"({"data":)" + data + R"(,"type":"Alert"})";
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    auto message = decode_server_message(text);
    if (!std::holds_alternative<ServerMessage>(message)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAlertMessageDataFirst);

void BM_DecodeEvaluatedAlert(benchmark::State& state) {
  const std::string body = read_fixture("evaluated_full.json");
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    auto alert = decode_evaluated_alert(body);
    if (!std::holds_alternative<EvaluatedAlert>(alert)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(alert);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeEvaluatedAlert);

// The broker path from body to row, as the consumer and the main loop do it.
void BM_DecodeEvaluatedAlertToRow(benchmark::State& state) {
  use_new_york_time();
  const std::string body = read_fixture("evaluated_full.json");
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    auto alert = decode_evaluated_alert(body);
    auto* evaluated = std::get_if<EvaluatedAlert>(&alert);
    if (evaluated == nullptr) {
      state.SkipWithError("decoding failed");
      break;
    }
    AlertRow row = from_evaluated_alert(std::move(*evaluated));
    benchmark::DoNotOptimize(row);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeEvaluatedAlertToRow);

// cppcheck-suppress constParameterCallback
void BM_EvaluatedAlertToRow(benchmark::State& state) {
  use_new_york_time();
  const auto decoded = decode_evaluated_alert(read_fixture("evaluated_full.json"));
  const auto& alert = std::get<EvaluatedAlert>(decoded);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    AlertRow row = from_evaluated_alert(alert);
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_EvaluatedAlertToRow);

}  // namespace
