// Cost of one line of a recording (--record): formatting the typical Alert message into its JSON
// line, as the recorder's writer thread does for every message received.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orlenta/model/recording.hpp"

namespace {

std::string fixture_message() {
  const auto path = std::filesystem::path(ORLENTA_SOURCE_DIR) / "tests" / "fixtures" / "alert_full.json";
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  std::string message = text.str();
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

void BM_RecordingLine(benchmark::State& state) {
  const std::string message = fixture_message();
  std::string lines;
  std::int64_t received = 1765981588'123456789;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    lines.clear();
    orlenta::model::append_recording_line(lines, received++, "ws", message);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_RecordingLine);

}  // namespace
