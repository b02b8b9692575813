#pragma once

#include "feed_options.hpp"

namespace orlenta::feed {

// `orlenta-feed quic`: serves the synthetic or replayed traffic over QUIC until SIGINT or SIGTERM.
int serve_quic(const FeedOptions& options);

}  // namespace orlenta::feed
