#pragma once

// A terminal that takes the frames and shows them nowhere: benchmarks measure the drawing, not a
// terminal.

#include <benchmark/benchmark.h>

#include <string_view>

#include "orlenta/display/display.hpp"

namespace orlenta::bench {

class NullOutput final : public orlenta::display::DisplayOutput {
 public:
  void write_stdout(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
  void write_stderr(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
};

}  // namespace orlenta::bench
