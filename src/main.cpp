#include <chrono>
#include <csignal>
#include <variant>

#include "orlenta/app/cli.hpp"
#include "orlenta/app/program.hpp"
#include "orlenta/display/display.hpp"
#include "vembrolix/common/files.hpp"

int main(int argc, char** argv) {
  vembrolix::common::files::hold_standard_descriptors();
  // A reader that goes away must not kill the program with the terminal still raw: a failed write
  // ends it the orderly way instead.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = orlenta::app::parse_args(argc, argv);
  orlenta::app::wipe_secret_arguments(argc, argv);
  if (auto* early = std::get_if<orlenta::app::EarlyExit>(&parsed)) {
    orlenta::display::TerminalOutput output;
    output.write_stdout(early->out);
    output.drain_for(std::chrono::seconds(10));  // help to a pager that takes its time
    output.write_stderr(early->err);
    return early->status;
  }
  return orlenta::app::run_program(std::get<orlenta::app::Args>(parsed));
}
