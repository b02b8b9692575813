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

// The broker's answers while a cluster's node fails, as the client words them: each walk is a run of
// failed opens on a cluster of three nodes and what each of them leads to.
TEST(OpenRetryWalk, AStreamNotReadyHereMovesOnAndABrokersCloseOrADeadNodeComeBackSoon) {
  namespace rabbitmq = vembrolix::rabbitmq;
  using vembrolix::common::Error;
  const Error no_member{
      "Failed to read stream s: server channel error 406: PRECONDITION_FAILED - queue 'queue 's' in vhost "
      "'/'' does not have a replica on the local node",
      rabbitmq::ReplyCode::precondition_failed};
  const Error starting{
      "Failed to read stream s: server channel error 404: NOT_FOUND - queue 's' in vhost '/' is down or "
      "inaccessible",
      rabbitmq::ReplyCode::not_found};
  const Error closed{"Failed to read stream s: server connection error 541: INTERNAL_ERROR"};
  const Error no_answer{"Failed to reconnect to RabbitMQ: could not connect to 127.0.0.1:1"};
  const Error lost{"heartbeat timeout, connection closed"};
  const Error gone{"Failed to read stream s: server channel error 404: NOT_FOUND - no queue 's' in vhost '/'",
                   rabbitmq::ReplyCode::not_found};
  const auto describe = [](const RetryAfterFailedOpen& retry) {
    const std::string pause = retry.pause
                                  ? std::to_string(*retry.pause / std::chrono::milliseconds(1)) + " ms"
                                  : std::string("the usual pause");
    return pause + (retry.next_node ? ", next node" : "");
  };
  struct Case {
    const char* name;
    std::vector<const Error*> failures;  // nothing: a reading opened
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"no member here, then one still starting",
       {&no_member, &starting},
       {"1000 ms, next node", "1000 ms, next node"}},
      {"the broker closed the connection during the open", {&closed}, {"1000 ms"}},
      {"a lost connection, a stream gone", {&lost, &gone}, {"the usual pause", "the usual pause"}},
      {"every node of the three unanswered in a row: then the cluster is away",
       {&no_answer, &no_answer, &no_answer, &no_answer},
       {"1000 ms", "1000 ms", "the usual pause", "1000 ms"}},
      {"an answer between unanswered nodes starts the count again",
       {&no_answer, &no_answer, &no_member, &no_answer, &no_answer, nullptr, &no_answer, &no_answer},
       {"1000 ms", "1000 ms", "1000 ms, next node", "1000 ms", "1000 ms", "opened", "1000 ms", "1000 ms"}},
  };
  for (const Case& given : cases) {
    SCOPED_TRACE(given.name);
    OpenRetry retry(3);
    std::vector<std::string> walk;
    for (const Error* failure : given.failures) {
      if (failure == nullptr) {
        retry.opened();
        walk.emplace_back("opened");
        continue;
      }
      walk.push_back(describe(retry.failed(*failure)));
    }
    EXPECT_EQ(walk, given.expected);
  }
}

}  // namespace
}  // namespace orlenta::amqp
