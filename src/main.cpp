#include <variant>

#include "cli.hpp"
#include "display.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
  auto parsed = orlenta::tui::parse_args(argc, argv);
  if (auto* early = std::get_if<orlenta::tui::EarlyExit>(&parsed)) {
    orlenta::tui::TerminalOutput output;
    output.write_stdout(early->out);
    output.write_stderr(early->err);
    return early->status;
  }
  return orlenta::tui::run_program(std::get<orlenta::tui::Args>(parsed));
}
