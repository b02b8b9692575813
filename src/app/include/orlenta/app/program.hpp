#pragma once

#include "orlenta/app/cli.hpp"

namespace orlenta::app {

// The whole program after the command line: start-up, main loop and shutdown. Returns the exit
// status; a start-up failure has already been printed as an error chain.
int run_program(const Args& args);

}  // namespace orlenta::app
