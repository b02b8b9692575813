#include "orlenta/app/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orlenta/app/replay.hpp"
#include "orlenta/model/recording.hpp"
#include "vembrolix/common/log.hpp"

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
  ASSERT_TRUE(std::holds_alternative<vembrolix::common::Error>(through_link));
  auto directory_itself = Recorder::open(directory.string(), "ws");
  ASSERT_TRUE(std::holds_alternative<vembrolix::common::Error>(directory_itself));
  EXPECT_EQ(std::get<vembrolix::common::Error>(directory_itself).text, "Is a directory");
}

TEST_F(RecorderTest, RecordingLinesSkipALineLongerThanTheLimitWithoutHoldingIt) {
  const fs::path path = directory / "lines.jsonl";
  // Lines across the reader's 64 KiB blocks, one too long, an empty one, and a last one without a line feed.
  const std::string long_line(100000, 'x');
  const std::string fits(70000, 'y');
  std::ofstream(path) << "first\n" << long_line << "\n" << fits << "\n\nlast";
  auto opened = open_replay(path.string());
  ASSERT_TRUE(std::holds_alternative<ReplayFile>(opened));
  RecordingLines lines(std::get<ReplayFile>(opened).fd.get(), -1, 80000);
  std::string line;
  std::vector<std::pair<std::string, bool>> read;
  for (auto got = lines.next(line); got == RecordingLines::Got::line || got == RecordingLines::Got::too_long;
       got = lines.next(line)) {
    read.emplace_back(line, got == RecordingLines::Got::too_long);
  }
  const std::vector<std::pair<std::string, bool>> expected = {
      {"first", false}, {"", true}, {fits, false}, {"", false}, {"last", false}};
  EXPECT_EQ(read, expected);
  EXPECT_TRUE(std::holds_alternative<vembrolix::common::Error>(open_replay((directory / "none").string())));
}

// A flood of empty messages costs their bookkeeping: bounded by count as by bytes.
TEST(RecordingQueueTest, BoundedByCountAndByBytesEmptyMessagesIncluded) {
  struct Case {
    std::size_t message_size;
    std::size_t taken;
  };
  const Case cases[] = {
      {0, RecordingQueue::kMaxMessages},
      {1000, RecordingQueue::kMaxBytes / (1000 + sizeof(RecordingQueue::Queued))},
      {RecordingQueue::kMaxBytes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_size);
    RecordingQueue queue;
    const std::string message(c.message_size, 'x');
    std::size_t taken = 0;
    while (taken <= RecordingQueue::kMaxMessages && queue.add(0, message)) ++taken;
    EXPECT_EQ(taken, c.taken);
    EXPECT_LE(queue.charged(), RecordingQueue::kMaxBytes);
    EXPECT_FALSE(queue.add(0, message));
    queue.clear();
    EXPECT_TRUE(queue.add(0, ""));
  }
}

TEST_F(RecorderTest, AMessageRefusedForItsSizeIsRecordedAsSuch) {
  const fs::path path = directory / "refused.jsonl";
  std::get<std::unique_ptr<Recorder>>(Recorder::open(path.string(), "amqp"))
      ->record(runtime::TappedMessage("", 2'000'000));
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(R"("message":"","refused_size":2000000})"), std::string::npos) << lines[0];
  const auto recorded = std::get<model::RecordedMessage>(model::parse_recording_line(lines[0]));
  EXPECT_EQ(recorded.refused_size, 2'000'000U);
  EXPECT_EQ(recorded.message, "");
}

// A full disk, made by the file size limit: the write that meets it is cut short. The lines after it
// start on a line of their own, and the failure is logged once, not once per write.
TEST_F(RecorderTest, AfterAFailedWriteTheNextRecordStartsOnALineOfItsOwn) {
  const fs::path path = directory / "full.jsonl";
  const fs::path log_path = directory / "recorder.log";
  ASSERT_TRUE(vembrolix::common::log::install_file_logger(log_path.string(), false));
  const auto log_text = [&] {
    std::ifstream file(log_path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  const auto wait_for = [](const auto& done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  std::signal(SIGXFSZ, SIG_IGN);  // the limit fails the write instead of ending the process
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const std::string first = "{\"n\":\"" + std::string(20000, 'a') + "\"}";
  const std::string cut = "{\"n\":\"" + std::string(200, 'b') + "\"}";
  const std::string after = "{\"n\":\"after\"}";
  {
    auto recorder = std::get<std::unique_ptr<Recorder>>(Recorder::open(path.string(), "ws"));
    recorder->record(first);
    ASSERT_TRUE(wait_for([&] { return fs::exists(path) && fs::file_size(path) > first.size(); }));
    rlimit full = saved;
    full.rlim_cur = fs::file_size(path) + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    recorder->record(cut);
    ASSERT_TRUE(wait_for([&] { return log_text().find("failed to write") != std::string::npos; }));
    for (int i = 0; i < 3; ++i) {  // three more rounds of the writer, each failing
      recorder->record(cut);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    recorder->record(after);
  }
  std::signal(SIGXFSZ, SIG_DFL);
  vembrolix::common::log::uninstall();
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(std::get<model::RecordedMessage>(model::parse_recording_line(lines[0])).message, first);
  EXPECT_TRUE(
      std::holds_alternative<vembrolix::common::Error>(model::parse_recording_line(lines[1])));  // cut short
  EXPECT_EQ(std::get<model::RecordedMessage>(model::parse_recording_line(lines[2])).message, after);
  const std::string log = log_text();
  const auto log_lines = lines_of(log_path);
  EXPECT_EQ(std::count_if(
                log_lines.begin(), log_lines.end(),
                [](const std::string& line) { return line.find("failed to write") != std::string::npos; }),
            1)
      << log;
  EXPECT_NE(log.find(" WARN Recording: writing " + path.string() + " works again; 4 messages were lost\n"),
            std::string::npos)
      << log;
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
