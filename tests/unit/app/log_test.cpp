#include "vembrolix/common/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vembrolix::common::log {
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

TEST_F(LogTest, AppendsToAnExistingFileAndMakesItPrivate) {
  std::ofstream(path_) << "earlier\n";
  ::chmod(path_.c_str(), 0644);  // left readable to others by an older run
  ASSERT_TRUE(install_file_logger(path_, true));
  info("later");
  const std::string text = contents();
  EXPECT_EQ(text.rfind("earlier\n", 0), 0U);
  EXPECT_NE(text.find("\x1b[32m INFO\x1b[0m later\n"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(LogTest, RefusesLinksAndNonRegularFilesAndThenLogsNothing) {
  const std::string target = (dir_ / "target").string();
  fs::create_symlink(target, path_);
  EXPECT_FALSE(install_file_logger(path_, false));
  EXPECT_FALSE(enabled(Level::error));
  error("goes nowhere");
  EXPECT_FALSE(fs::exists(target));

  // A hard link to a file of ours elsewhere: O_NOFOLLOW does not see it, the link count does.
  fs::remove(path_);
  std::ofstream(target) << "";
  fs::create_hard_link(target, path_);
  EXPECT_FALSE(install_file_logger(path_, false));
  error("goes nowhere");
  EXPECT_EQ(fs::file_size(target), 0U);

  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_FALSE(install_file_logger(path_, false));
  EXPECT_FALSE(install_file_logger((dir_ / "missing" / "x.log").string(), false));
}

TEST_F(LogTest, OutsideTextCannotForgeALineNorReachTheTerminal) {
  ASSERT_TRUE(install_file_logger(path_, false));
  error("WebSocket message: {}", "x\n2026-01-01T00:00:00.000000Z  INFO Forged line\x1b]0;owned\a");
  const std::string text = contents();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find(R"(x\n2026-01-01T00:00:00.000000Z  INFO Forged line\x1b]0;owned\x07)"),
            std::string::npos)
      << text;
}

TEST(EscapeOutside, EscapesControlsAndBadBytesAndCutsLongText) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", 100, "plain text"},
      {"tab\there\r\n", 100, R"(tab\there\r\n)"},
      {"del\x7f nul" + std::string(1, '\0'), 100, R"(del\x7f nul\x00)"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", 100, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},  // UTF-8 kept
      {"csi\xc2\x9b"
       "2J",
       100, R"(csi\u{9b}2J)"},                   // a C1 control
      {"bad\xff\xc3(", 100, R"(bad\xff\xc3()"},  // not UTF-8
      {"abcdefgh", 4, "abcd... (8 bytes in all)"},
      {"ab\xe2\x82\xac", 3, "ab... (5 bytes in all)"},  // a character is never cut in two
  };
  for (const auto& c : cases) EXPECT_EQ(escape_outside(c.in, c.limit), c.out) << c.in;
}

TEST_F(LogTest, AVeryLongMessageIsCutWithItsLengthSaid) {
  ASSERT_TRUE(install_file_logger(path_, false));
  warn("{}", std::string(100'000, 'x'));
  const std::string text = contents();
  EXPECT_LT(text.size(), kMessageLimit + 100);
  EXPECT_NE(text.find("x... (100000 bytes in all)\n"), std::string::npos);
}

// A flood of one kind (a server's bad messages) is cut to its first lines and a count; other kinds
// go on as they come, and a line handed over whole ("{}") is of the kind of its words before ": ".
TEST_F(LogTest, AFloodOfOneKindOfLineIsCutToItsFirstLinesAndACountOfTheRest) {
  ASSERT_TRUE(install_file_logger(path_, false));
  constexpr int kFlood = 100'000;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    warn("Failed to parse message: {} - {}", "EOF while parsing", i);
    log(Level::warn, "{}", fmt::format("QUIC alert: failed to parse message: line {}", i));
  }
  info("Reconnecting to WebSocket...");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  uninstall();
  std::istringstream lines(contents());
  std::size_t written = 0;
  std::size_t quic_written = 0;
  std::uint64_t left_out = 0;
  std::uint64_t quic_left_out = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::string text = line.substr(28);
    std::uint64_t count = 0;
    char kind[80] = {};
    if (std::sscanf(text.c_str(), " WARN Log: %lu lines like \"%79[^\"]\" left out in", &count, kind) == 2) {
      (std::string(kind) == "QUIC alert: ..." ? quic_left_out : left_out) += count;
    } else if (text.rfind(" WARN Failed to parse message: EOF while parsing - ", 0) == 0) {
      if (written < 100) {
        EXPECT_EQ(text, " WARN Failed to parse message: EOF while parsing - " + std::to_string(written));
      }
      ++written;
    } else if (text.rfind(" WARN QUIC alert: failed to parse message: line ", 0) == 0) {
      ++quic_written;
    }
  }
  // The first hundred as they came, then ten a second while the flood lasted; none lost without
  // being counted.
  EXPECT_GE(written, 100U);
  EXPECT_LE(static_cast<double>(written), 100 + 10 * took.count() + 1);
  EXPECT_EQ(written + left_out, static_cast<std::size_t>(kFlood));
  EXPECT_GE(quic_written, 100U);
  EXPECT_EQ(quic_written + quic_left_out, static_cast<std::size_t>(kFlood));
  EXPECT_NE(contents().find(" INFO Reconnecting to WebSocket...\n"), std::string::npos);
  EXPECT_LT(contents().size(), 64U * 1024);
}

}  // namespace
}  // namespace vembrolix::common::log
