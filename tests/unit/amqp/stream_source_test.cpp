// The stream source's position over reconnects: where each reading starts, what it passes over and
// what a long outage skips; and how soon, and where, a reading that failed to open is tried again.

#include "orlenta/amqp/stream_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orlenta::amqp {
namespace {

namespace offset = vembrolix::rabbitmq::stream_offset;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

const Clock::time_point kT0 = Clock::time_point{} + seconds(1'800'000'000);

std::string describe(const vembrolix::rabbitmq::StreamOffset& from) {
  if (std::holds_alternative<offset::Next>(from)) return "next";
  if (const auto* at = std::get_if<offset::At>(&from)) return "at " + std::to_string(at->offset);
  if (const auto* since = std::get_if<offset::Since>(&from)) {
    return "since t0" + std::to_string((since->time - kT0) / seconds(1)) + "s";
  }
  return "other";
}

// Shows the alerts at `first` .. `last` with bodies of their own.
void show(StreamResume& resume, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t k = first; k <= last; ++k) {
    const std::string body = "alert " + std::to_string(k);
    ASSERT_EQ(resume.take(k, body), StreamResume::Take::show);
    resume.read(k);
    resume.shown(body);
  }
}

TEST(StreamResumeWalk, LiveFirstThenTheAlertAfterTheLastShownThenATimeAfterALongOutage) {
  StreamResume resume(seconds(60));
  EXPECT_EQ(describe(resume.start(kT0)), "next");
  EXPECT_FALSE(resume.resuming());
  resume.opened();
  show(resume, 100, 120);

  // A short outage: from the alert after the last one shown, as a resume.
  resume.lost(kT0 + seconds(10));
  EXPECT_EQ(describe(resume.start(kT0 + seconds(20))), "at 121");
  resume.lost(kT0 + seconds(20));  // that reading did not open: the outage began at the first loss
  EXPECT_EQ(describe(resume.start(kT0 + seconds(70))), "at 121");
  EXPECT_TRUE(resume.resuming());
  resume.opened();
  EXPECT_EQ(resume.skipped_before(121), std::nullopt);  // nothing skipped by an offset
  show(resume, 121, 130);

  // Away longer than the resume age: the stream's time stamp of now less 60 s; the alerts before it
  // are counted once, at the first delivery past the last one read.
  resume.lost(kT0 + seconds(100));
  EXPECT_EQ(describe(resume.start(kT0 + seconds(150))), "at 131");  // 50 s away
  resume.lost(kT0 + seconds(150));  // that one did not open: away since 100 s, not 150 s
  EXPECT_EQ(describe(resume.start(kT0 + seconds(200))), "since t0140s");
  EXPECT_EQ(resume.take(129, "alert 129"), StreamResume::Take::seen_offset);  // a chunk starts early
  EXPECT_EQ(resume.skipped_before(5130), 4999u);
  EXPECT_EQ(resume.skipped_before(5131), std::nullopt);
}

TEST(StreamResumeWalk, TwinBodiesArePassedOverAndAResumeBeforeAnyAlertTakesWhatCameSinceTheStart) {
  StreamResume resume(seconds(60));
  EXPECT_EQ(describe(resume.start(kT0)), "next");
  resume.lost(kT0 + seconds(3));  // nothing shown yet
  EXPECT_EQ(describe(resume.start(kT0 + seconds(8))), "since t00s");
  EXPECT_TRUE(resume.resuming());
  show(resume, 7, 7);
  // A publisher that sent again after a failover: the broker stored the body twice.
  EXPECT_EQ(resume.take(8, "alert 7"), StreamResume::Take::seen_body);
  resume.read(8);
  EXPECT_EQ(resume.take(9, "alert 9"), StreamResume::Take::show);

  // A catch-up's first reading starts at its time.
  StreamResume catching_up(seconds(60));
  EXPECT_EQ(describe(catching_up.start(kT0, kT0 - seconds(1800))), "since t0-1800s");
  EXPECT_TRUE(catching_up.resuming());
}

// The broker's answers while a cluster's node fails, as the client words them.
TEST(RetryAfterFailedOpen, AStreamNotReadyHereMovesOnAndABrokersCloseComesBackSoon) {
  namespace rabbitmq = vembrolix::rabbitmq;
  using std::chrono::steady_clock;
  struct Case {
    const char* name;
    vembrolix::common::Error failure;
    std::optional<steady_clock::duration> pause;
    bool next_node;
  };
  const std::vector<Case> cases{
      {"no member on this node",
       {"Failed to read stream s: server channel error 406: PRECONDITION_FAILED - queue 'queue 's' in vhost "
        "'/'' does not have a replica on the local node",
        rabbitmq::ReplyCode::precondition_failed},
       seconds(1),
       true},
      {"its member here still starts",
       {"Failed to read stream s: server channel error 404: NOT_FOUND - queue 's' in vhost '/' is down or "
        "inaccessible",
        rabbitmq::ReplyCode::not_found},
       seconds(1),
       true},
      {"the broker closed the connection during the open",
       {"Failed to read stream s: server connection error 541: INTERNAL_ERROR",
        vembrolix::common::Errc::failed},
       seconds(1),
       false},
      {"a node that does not answer",
       {"Failed to reconnect to RabbitMQ: could not connect to 127.0.0.1:1"},
       std::nullopt,
       false},
      {"a lost connection", {"heartbeat timeout, connection closed"}, std::nullopt, false},
      {"a stream gone",
       {"Failed to read stream s: server channel error 404: NOT_FOUND - no queue 's' in vhost '/'",
        rabbitmq::ReplyCode::not_found},
       std::nullopt,
       false},
  };
  for (const Case& given : cases) {
    SCOPED_TRACE(given.name);
    const RetryAfterFailedOpen retry = retry_after_failed_open(given.failure);
    EXPECT_EQ(retry.pause, given.pause);
    EXPECT_EQ(retry.next_node, given.next_node);
  }
}

}  // namespace
}  // namespace orlenta::amqp
