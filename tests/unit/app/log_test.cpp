#include "vembrolix/common/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vembrolix::log {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orlenta-log-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "orlenta.log").string();
  }
  void TearDown() override {
    uninstall();
    fs::remove_all(dir_);
  }
  std::string contents() const {
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(LogTest, WritesInfoAndAboveOneLineEachWithoutColour) {
  ASSERT_TRUE(install_file_logger(path_, false));
  error("broken {}", 1);
  warn("careful");
  info("hello");
  debug("never written");
  // "2026-03-02T14:30:05.123456Z" followed by a space: digits where the pattern has 9.
  auto has_time_stamp = [](const std::string& text) {
    const std::string pattern = "9999-99-99T99:99:99.999999Z ";
    if (text.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const bool digit = text[i] >= '0' && text[i] <= '9';
      if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
  };
  std::istringstream lines(contents());
  std::vector<std::string> got;
  for (std::string text; std::getline(lines, text);) {
    EXPECT_TRUE(has_time_stamp(text)) << text;
    got.push_back(text.substr(28));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ERROR broken 1", " WARN careful", " INFO hello"}));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(LogTest, AppendsToAnExistingFile) {
  std::ofstream(path_) << "earlier\n";
  ::chmod(path_.c_str(), 0600);
  ASSERT_TRUE(install_file_logger(path_, true));
  info("later");
  const std::string text = contents();
  EXPECT_EQ(text.rfind("earlier\n", 0), 0U);
  EXPECT_NE(text.find("\x1b[32m INFO\x1b[0m later\n"), std::string::npos) << text;
}

TEST_F(LogTest, RefusesLinksAndNonRegularFilesAndThenLogsNothing) {
  const std::string target = (dir_ / "target").string();
  fs::create_symlink(target, path_);
  EXPECT_FALSE(install_file_logger(path_, false));
  EXPECT_FALSE(enabled(Level::error));
  error("goes nowhere");
  EXPECT_FALSE(fs::exists(target));

  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_FALSE(install_file_logger(path_, false));
  EXPECT_FALSE(install_file_logger((dir_ / "missing" / "x.log").string(), false));
}

}  // namespace
}  // namespace vembrolix::log
