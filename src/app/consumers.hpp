#pragma once

#include "config.hpp"
#include "error_chain.hpp"
#include "orlenta/core/events.hpp"
#include "settings.hpp"

namespace orlenta::tui {

// Builds the consumer of the chosen transport and returns the body of the consumer task, or the
// start-up failure to report.
Result<core::ConsumerRun> create_consumer(const Config& config, const ConnectionSettings& connection);

}  // namespace orlenta::tui
