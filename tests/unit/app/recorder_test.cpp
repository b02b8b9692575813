#include "orlenta/app/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orlenta/app/replay.hpp"
#include "orlenta/model/recording.hpp"

namespace orlenta::app {
namespace {

namespace fs = std::filesystem;

struct RecorderTest : ::testing::Test {
  RecorderTest() : directory(fs::temp_directory_path() / ("orlenta-recorder-" + std::to_string(::getpid()))) {
    fs::create_directories(directory);
  }
  ~RecorderTest() override { fs::remove_all(directory); }
  fs::path directory;
};

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST_F(RecorderTest, EveryMessageInOrderInAPrivateFileWrittenBeforeTheEnd) {
  const fs::path path = directory / "session.jsonl";
  {
    auto opened = Recorder::open(path.string(), "quic");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Recorder>>(opened));
    auto& recorder = *std::get<std::unique_ptr<Recorder>>(opened);
    const runtime::MessageTap tap = recorder.tap();
    for (int i = 0; i < 1000; ++i) tap("{\"n\":" + std::to_string(i) + "}");
  }
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 1000U);
  for (int i = 0; i < 1000; ++i) {
    const auto recorded = std::get<model::RecordedMessage>(model::parse_recording_line(lines[i]));
    EXPECT_EQ(recorded.message, "{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(recorded.transport, "quic");
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  // A second session appends.
  { std::get<std::unique_ptr<Recorder>>(Recorder::open(path.string(), "ws"))->record("more"); }
  EXPECT_EQ(lines_of(path).size(), 1001U);
}

TEST_F(RecorderTest, WrittenAtLeastOnceASecondWhileRunning) {
  const fs::path path = directory / "live.jsonl";
  auto recorder = std::get<std::unique_ptr<Recorder>>(Recorder::open(path.string(), "ws"));
  recorder->record("one");
  for (int i = 0; i < 150 && lines_of(path).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lines_of(path).size(), 1U);
}

TEST_F(RecorderTest, ALinkOrSomethingElseThanAFileIsRefused) {
  const fs::path target = directory / "target";
  std::ofstream(target) << "x";
  fs::create_symlink(target, directory / "link");
  auto through_link = Recorder::open((directory / "link").string(), "ws");
  ASSERT_TRUE(std::holds_alternative<std::string>(through_link));
  auto directory_itself = Recorder::open(directory.string(), "ws");
  ASSERT_TRUE(std::holds_alternative<std::string>(directory_itself));
  EXPECT_EQ(std::get<std::string>(directory_itself), "Is a directory");
}

TEST_F(RecorderTest, RecordingLinesSkipALineLongerThanTheLimitWithoutHoldingIt) {
  const fs::path path = directory / "lines.jsonl";
  // Lines across the reader's 64 KiB blocks, one too long, an empty one, and a last one without a line feed.
  const std::string long_line(100000, 'x');
  const std::string fits(70000, 'y');
  std::ofstream(path) << "first\n" << long_line << "\n" << fits << "\n\nlast";
  RecordingLines lines(path.string(), 80000);
  ASSERT_TRUE(lines.opened());
  std::string line;
  bool too_long = false;
  std::vector<std::pair<std::string, bool>> read;
  while (lines.next(line, too_long)) read.emplace_back(line, too_long);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"first", false}, {"", true}, {fits, false}, {"", false}, {"last", false}};
  EXPECT_EQ(read, expected);
  EXPECT_FALSE(RecordingLines((directory / "none").string()).opened());
}

TEST(ReplayStateNote, SpeedPauseAndEnd) {
  ReplayState state;
  EXPECT_EQ(state.status_note(), " - REPLAY x1");
  state.speed = {.factor = 2.5, .max = false};
  EXPECT_EQ(state.status_note(), " - REPLAY x2.5");
  state.speed = {.factor = 1, .max = true};
  EXPECT_EQ(state.status_note(), " - REPLAY max");
  state.paused = true;
  EXPECT_EQ(state.status_note(), " - REPLAY PAUSED");
  state.ended = true;
  EXPECT_EQ(state.status_note(), " - REPLAY ENDED");
}

}  // namespace
}  // namespace orlenta::app
