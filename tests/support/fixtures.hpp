#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orlenta::testing {

// The text of a file in tests/fixtures. Found from the source directory the build names: __FILE__ is
// relative to the build directory when ccache rewrites paths under its base directory, and the tests
// run elsewhere.
inline std::string read_fixture(const std::string& name) {
  const auto path = std::filesystem::path(ORLENTA_SOURCE_DIR) / "tests" / "fixtures" / name;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open fixture " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace orlenta::testing
