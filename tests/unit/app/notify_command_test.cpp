// The notification command runs for real: /bin/sh scripts that write what they got into a directory.
#include "orlenta/app/notify_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orlenta/model/date_time.hpp"

namespace orlenta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

model::AlertRow tier_a_row(std::string symbol) {
  model::AlertRow row;
  row.timestamp = model::DateTime{.unix_nanos = 1772461867'000'000'000, .offset_seconds = 0};
  row.symbol = std::move(symbol);
  row.alert_type = model::AlertType::squeeze;
  row.tier = model::QualityTier::A;
  row.price = 4.5;
  row.move_percent = -2.25;
  row.volume = 1200;
  row.volume_ratio = 3;
  row.company_name = "Name \"quoted\"\n";
  return row;
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct CommandNotifierTest : ::testing::Test {
  CommandNotifierTest()
      : directory(fs::temp_directory_path() / ("orlenta-notify-" + std::to_string(::getpid()))) {
    fs::create_directories(directory);
    // As the program does from its start: a command that exits without reading its input makes the
    // alert's write fail, which is no failure of the program.
    std::signal(SIGPIPE, SIG_IGN);
  }
  ~CommandNotifierTest() override { fs::remove_all(directory); }

  // Runs the context until `done` or `limit` passes.
  template <typename Done>
  void run_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      context.run_for(20ms);
      context.restart();
    }
  }

  fs::path directory;
  boost::asio::io_context context;
};

TEST(NotifyCommandWords, SplitAtSpacesWithoutAShell) {
  EXPECT_EQ(notify_command_words(" notify-send  -u critical $HOME;rm "),
            (std::vector<std::string>{"notify-send", "-u", "critical", "$HOME;rm"}));
  EXPECT_TRUE(notify_command_words("   ").empty());
}

TEST(NotifyCommandWords, TheAlertIsOneJsonLine) {
  const std::string line = alert_json_line(tier_a_row("AAPL"));
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto alert = boost::json::parse(line).as_object();
  EXPECT_EQ(alert.at("symbol"), "AAPL");
  EXPECT_EQ(alert.at("alert_type"), "squeeze");
  EXPECT_EQ(alert.at("tier"), "A");
  EXPECT_EQ(alert.at("timestamp"), "2026-03-02T14:31:07+00:00");
  EXPECT_EQ(alert.at("price").as_double(), 4.5);
  EXPECT_EQ(alert.at("company_name"), "Name \"quoted\"\n");
}

TEST_F(CommandNotifierTest, EachRunGetsTheAlertOnItsInputAndAtMostTwoRunAtOnce) {
  const fs::path script = directory / "save.sh";
  std::ofstream(script) << "read line; echo \"$line\" > \"$0.$$\"; sleep 0.5\n";
  CommandNotifier notifier(context, {"/bin/sh", script.string()});
  notifier.notify(tier_a_row("ONE"));
  notifier.notify(tier_a_row("TWO"));
  notifier.notify(tier_a_row("THREE"));  // two are running: skipped
  const auto saved = [&] {
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(directory)) {
      if (entry.path().filename().string().starts_with("save.sh.")) lines.push_back(read_text(entry.path()));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  run_until([&] { return saved().size() == 2; }, 5000ms);
  context.run_for(800ms);  // both end; a fourth may run then
  notifier.notify(tier_a_row("FOUR"));
  run_until([&] { return saved().size() == 3; }, 5000ms);
  const auto lines = saved();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_NE(lines[0].find("\"symbol\":\"FOUR\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"symbol\":\"ONE\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"symbol\":\"TWO\""), std::string::npos) << lines[2];
}

TEST_F(CommandNotifierTest, AHangingCommandIsKilledAfterFiveSecondsAndStopKillsAtOnce) {
  const fs::path pid_file = directory / "pid";
  const fs::path script = directory / "hang.sh";
  std::ofstream(script) << "echo $$ > \"" << pid_file.string() << "\"; exec sleep 60\n";
  {
    CommandNotifier notifier(context, {"/bin/sh", script.string()});
    notifier.notify(tier_a_row("SLOW"));
    run_until([&] { return fs::exists(pid_file) && !read_text(pid_file).empty(); }, 3000ms);
    const pid_t pid = std::stoi(read_text(pid_file));
    run_until([&] { return ::kill(pid, 0) != 0; }, 7000ms);
    EXPECT_NE(::kill(pid, 0), 0) << "the command still runs";

    fs::remove(pid_file);
    notifier.notify(tier_a_row("SLOW"));
    run_until([&] { return fs::exists(pid_file) && !read_text(pid_file).empty(); }, 3000ms);
    const pid_t second = std::stoi(read_text(pid_file));
    notifier.stop();
    run_until([&] { return ::kill(second, 0) != 0; }, 1000ms);
    EXPECT_NE(::kill(second, 0), 0) << "stop left the command running";
  }
}

// What a command starts ends with it: when it exits, when its 5 seconds are up, and at the quit; and
// every command is reaped, so that nothing of it is left once the runs are over.
TEST_F(CommandNotifierTest, ACommandsProcessGroupIsKilledWholeAndEveryCommandIsReaped) {
  const auto pid_in = [&](const fs::path& file) {
    run_until([&] { return fs::exists(file) && read_text(file).find('\n') != std::string::npos; }, 3000ms);
    return static_cast<pid_t>(std::stoi(read_text(file)));
  };
  // Neither running nor a zombie (a process whose parent has gone may wait for a reaper that the
  // machine's first process is not).
  const auto alive = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto state = text.rfind(')');
    return state != std::string::npos && state + 2 < text.size() && text[state + 2] != 'Z';
  };
  // Reaped: gone from the process table altogether.
  const auto reaped = [](pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); };
  const fs::path leaves = directory / "leaves.sh";
  std::ofstream(leaves) << "sleep 60 & echo $! > \"$0.child\"; echo $$ > \"$0.pid\"; exit 0\n";
  const fs::path hangs = directory / "hangs.sh";
  std::ofstream(hangs) << "sleep 60 & echo $! > \"$0.child\"; echo $$ > \"$0.pid\"; exec sleep 60\n";
  {
    CommandNotifier leaving(context, {"/bin/sh", leaves.string()});
    CommandNotifier hanging(context, {"/bin/sh", hangs.string()});
    leaving.notify(tier_a_row("ONE"));
    hanging.notify(tier_a_row("TWO"));
    const pid_t left_behind = pid_in(directory / "leaves.sh.child");
    const pid_t leaving_command = pid_in(directory / "leaves.sh.pid");
    run_until([&] { return !alive(left_behind); }, 1000ms);
    EXPECT_FALSE(alive(left_behind)) << "a process the command left behind outlived it";
    const pid_t hung = pid_in(directory / "hangs.sh.pid");
    const pid_t hung_child = pid_in(directory / "hangs.sh.child");
    run_until([&] { return !alive(hung) && !alive(hung_child); }, 7000ms);
    EXPECT_FALSE(alive(hung));
    EXPECT_FALSE(alive(hung_child)) << "the 5 s kill left the command's child running";

    fs::remove(directory / "hangs.sh.pid");
    fs::remove(directory / "hangs.sh.child");
    hanging.notify(tier_a_row("THREE"));
    const pid_t second = pid_in(directory / "hangs.sh.pid");
    const pid_t second_child = pid_in(directory / "hangs.sh.child");
    hanging.stop();
    run_until([&] { return !alive(second) && !alive(second_child); }, 1000ms);
    EXPECT_FALSE(alive(second_child)) << "the quit left the command's child running";
    run_until([&] { return reaped(leaving_command) && reaped(hung) && reaped(second); }, 1000ms);
    for (const pid_t command : {leaving_command, hung, second}) EXPECT_TRUE(reaped(command)) << command;
  }
}

TEST_F(CommandNotifierTest, ACommandsEnvironmentHoldsNoSecret) {
  const std::pair<const char*, const char*> planted[] = {{"API_KEY", "k"},
                                                         {"RABBITMQ_URL", "amqp://u:p@h/"},
                                                         {"WEBSOCKET_URL", "wss://h/a?api_key=k"},
                                                         {"QUIC_URL", "quic://h:4433"},
                                                         {"A_COPY", "was-pa/ss-word"},
                                                         {"ORLENTA_KEPT", "1"}};
  for (const auto& [name, value] : planted) ::setenv(name, value, 1);
  const fs::path script = directory / "env.sh";
  const fs::path saved = directory / "env.txt";
  std::ofstream(script) << "env > \"" << saved.string() << ".part\"; mv \"" << saved.string() << ".part\" \""
                        << saved.string() << "\"\n";
  {
    CommandNotifier notifier(context, {"/bin/sh", script.string()}, {"pa/ss-word", ""});
    notifier.notify(tier_a_row("ENV"));
    run_until([&] { return fs::exists(saved); }, 3000ms);
  }
  for (const auto& [name, value] : planted) ::unsetenv(name);
  const std::string environment = "\n" + read_text(saved);
  for (const char* gone :
       {"\nAPI_KEY=", "\nRABBITMQ_URL=", "\nWEBSOCKET_URL=", "\nQUIC_URL=", "pa/ss-word"}) {
    EXPECT_EQ(environment.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(environment.find("\nORLENTA_KEPT=1\n"), std::string::npos);
  EXPECT_NE(environment.find("\nPATH="), std::string::npos);
}

TEST_F(CommandNotifierTest, ACommandThatCannotStartIsOnlyLogged) {
  CommandNotifier notifier(context, {(directory / "no-such-command").string()});
  notifier.notify(tier_a_row("X"));
  context.run_for(200ms);
  SUCCEED();
}

}  // namespace
}  // namespace orlenta::app
