/*
 * Finds a fixture relative to this header's compile-time path and returns its bytes unchanged; a
 * file that cannot be opened throws instead of reading as empty text.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orlenta::testing {

// The text of a file in tests/fixtures.
inline std::string read_fixture(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / name;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open fixture " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace orlenta::testing
