#include <csignal>
#include <variant>

#include "cli.hpp"
#include "display.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
  // A reader that goes away must not kill the program with the terminal still raw: a failed write
  // ends it the orderly way instead.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = orlenta::tui::parse_args(argc, argv);
  orlenta::tui::wipe_secret_arguments(argc, argv);
  if (auto* early = std::get_if<orlenta::tui::EarlyExit>(&parsed)) {
    orlenta::tui::TerminalOutput output;
    output.write_stdout(early->out);
    output.write_stderr(early->err);
    return early->status;
  }
  return orlenta::tui::run_program(std::get<orlenta::tui::Args>(parsed));
}
