#include "orlenta/amqp/amqp_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace orlenta::amqp {
namespace {

using vembrolix::common::log::Level;
namespace rabbitmq = vembrolix::rabbitmq;

std::string describe(const std::optional<runtime::LogLine>& line) {
  if (!line) return "-";
  const char* level = line->level == Level::error  ? "ERROR"
                      : line->level == Level::warn ? "WARN"
                      : line->level == Level::info ? "INFO"
                                                   : "DEBUG";
  return std::string(level) + " " + line->text;
}

std::string describe(const QueueSearch::Step& step) {
  if (const auto* check = std::get_if<QueueSearch::Check>(&step)) return "check " + check->queue;
  if (const auto* claim = std::get_if<QueueSearch::Claim>(&step)) {
    return "claim " + claim->queue + ", then " + describe(claim->once_claimed);
  }
  const auto& fail = std::get<QueueSearch::Fail>(step);
  return "fail [" + fail.code.message() + "]: " + fail.text;
}

rabbitmq::Result<rabbitmq::QueueCounts> consumers(std::uint32_t count) {
  return rabbitmq::QueueCounts{.message_count = 0, .consumer_count = count};
}
rabbitmq::Delivery delivery(std::string body, std::uint64_t tag) {
  rabbitmq::Delivery delivered;
  delivered.body = std::move(body);
  delivered.delivery_tag = tag;
  return delivered;
}

const rabbitmq::Result<rabbitmq::QueueCounts> kMissing = rabbitmq::Error{
    "server channel error 404: NOT_FOUND - no queue 'x' in vhost '/'", rabbitmq::ReplyCode::not_found};

TEST(QueueNames, CandidatesQueuesAndDeadLetterQueues) {
  EXPECT_EQ(base_name("terminal"), "orlenta-terminal");
  EXPECT_EQ(candidate_name("orlenta-terminal", 0), "orlenta-terminal");
  EXPECT_EQ(candidate_name("orlenta-terminal", 1), "orlenta-terminal-1");
  EXPECT_EQ(candidate_name("orlenta-terminal", 9), "orlenta-terminal-9");
  EXPECT_EQ(queue_name("vembrolix.alerts.evaluated", "orlenta-terminal-1"),
            "vembrolix.alerts.evaluated.orlenta-terminal-1");
  EXPECT_EQ(dlq_name("vembrolix.alerts.evaluated.orlenta-terminal"),
            "vembrolix.alerts.evaluated.orlenta-terminal.dlq");
}

// Each walk: the broker's answers to the passive declarations, in order, and every log line and step
// that the search produces.
TEST(QueueSearchWalk, EveryWayToFindAQueueOrGiveUp) {
  struct Case {
    const char* name;
    std::uint32_t attempts;
    std::vector<rabbitmq::Result<rabbitmq::QueueCounts>> answers;
    std::vector<std::string> expected;  // the first step, then per answer its log line and next step
  };
  const std::string q0 = "ex.orlenta-terminal";
  const std::string q1 = "ex.orlenta-terminal-1";
  const std::vector<Case> cases{
      {"first terminal: the queue is missing and is created",
       10,
       {kMissing},
       {"check " + q0, "-",
        "claim " + q0 + ", then INFO Created new queue '" + q0 +
            "' for consumer 'orlenta-terminal' (message TTL: 5000ms)"}},
      {"a queue left without consumers is taken over, its arguments asserted again",
       10,
       {consumers(0)},
       {"check " + q0,
        "INFO Found available queue '" + q0 +
            "' (exists, 0 consumers) - ensuring queue/DLQ config is current",
        "claim " + q0 + ", then -"}},
      {"a second terminal passes the busy candidate 0 and creates candidate 1",
       10,
       {consumers(1), kMissing},
       {"check " + q0, "DEBUG Queue '" + q0 + "' has 1 active consumers, trying next", "check " + q1, "-",
        "claim " + q1 + ", then INFO Created new queue '" + q1 +
            "' for consumer 'orlenta-terminal-1' (message TTL: 5000ms)"}},
      {"every candidate busy",
       2,
       {consumers(1), consumers(3)},
       {"check " + q0, "DEBUG Queue '" + q0 + "' has 1 active consumers, trying next", "check " + q1,
        "DEBUG Queue '" + q1 + "' has 3 active consumers, trying next",
        "fail [failed]: Could not find available queue after 2 attempts (base: orlenta-terminal)"}},
      {"any other refusal ends the search",
       10,
       {rabbitmq::Error{"server channel error 405: RESOURCE_LOCKED - cannot obtain exclusive access",
                        rabbitmq::ReplyCode::resource_locked}},
       {"check " + q0, "-",
        "fail [RESOURCE_LOCKED]: Failed to check queue '" + q0 +
            "': server channel error 405: RESOURCE_LOCKED - cannot obtain exclusive access"}},
      {"no candidates at all",
       0,
       {},
       {"fail [failed]: Could not find available queue after 0 attempts (base: orlenta-terminal)"}},
  };
  for (const Case& given : cases) {
    SCOPED_TRACE(given.name);
    QueueSearch search("ex", "orlenta-terminal", 5000, given.attempts);
    std::vector<std::string> walk{describe(search.start())};
    for (const auto& answer : given.answers) {
      const QueueSearch::Decision decision = search.checked(answer);
      walk.push_back(describe(decision.log));
      walk.push_back(describe(decision.step));
    }
    EXPECT_EQ(walk, given.expected);
  }
}

// Two terminals that found the same candidate free both try to claim it: the one that finds the claim
// held goes on to the next candidate, and gives up after the last.
TEST(QueueSearchWalk, AClaimHeldByAnotherTerminalSendsTheSearchOn) {
  QueueSearch search("ex", "orlenta-terminal", 5000, 2);
  EXPECT_EQ(claim_name("ex.orlenta-terminal"), "ex.orlenta-terminal.claim");
  std::vector<std::string> walk{describe(search.start())};
  for (int k = 0; k < 2; ++k) {
    walk.push_back(describe(search.checked(kMissing).step));
    const QueueSearch::Decision decision = search.claimed_elsewhere();
    walk.push_back(describe(decision.log));
    walk.push_back(describe(decision.step));
  }
  const auto claim = [](const std::string& candidate) {
    return "claim ex." + candidate + ", then INFO Created new queue 'ex." + candidate + "' for consumer '" +
           candidate + "' (message TTL: 5000ms)";
  };
  const std::vector<std::string> expected{
      "check ex.orlenta-terminal",
      claim("orlenta-terminal"),
      "DEBUG Queue 'ex.orlenta-terminal' was claimed by another terminal, trying next",
      "check ex.orlenta-terminal-1",
      claim("orlenta-terminal-1"),
      "DEBUG Queue 'ex.orlenta-terminal-1' was claimed by another terminal, trying next",
      "fail [failed]: Could not find available queue after 2 attempts (base: orlenta-terminal)"};
  EXPECT_EQ(walk, expected);
}

TEST(ExpiredWhileAway, TheDeadLetterCountsBeforeAndAfterLessWhatTheTerminalRejected) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  const std::chrono::milliseconds ttl(60000);
  // Nothing read before (the first session was too short): everything there now expired.
  EXPECT_EQ(expired_while_away(std::nullopt, {12, t0}, 0, ttl), 12u);
  // Three there before, within the dead-letter queue's TTL: still there.
  EXPECT_EQ(expired_while_away(DeadLetterCount{3, t0}, {15, t0 + seconds(20)}, 0, ttl), 12u);
  // Read longer ago than the TTL: those three have left the queue since.
  EXPECT_EQ(expired_while_away(DeadLetterCount{3, t0}, {15, t0 + seconds(61)}, 0, ttl), 15u);
  // Two bodies the terminal rejected itself did not expire.
  EXPECT_EQ(expired_while_away(DeadLetterCount{3, t0}, {15, t0 + seconds(20)}, 2, ttl), 10u);
  // Fewer now than known (some left the queue meanwhile): none.
  EXPECT_EQ(expired_while_away(DeadLetterCount{9, t0}, {4, t0 + seconds(50)}, 0, ttl), 0u);
}

TEST(ReactToStreamItem, DeliveriesBecomeEventsOrDeadLetters) {
  const StreamReaction decoded = react_to(delivery(testing::read_fixture("evaluated_full.json"), 7));
  ASSERT_TRUE(decoded.event && std::holds_alternative<runtime::event::Evaluated>(*decoded.event));
  EXPECT_EQ(std::get<runtime::event::Evaluated>(*decoded.event).alert->alert.symbol, "NVDA");
  EXPECT_EQ(decoded.settle, StreamReaction::Settle::ack);
  EXPECT_EQ(decoded.delivery_tag, 7U);
  EXPECT_FALSE(decoded.log || decoded.end);

  // Undecodable: one ERROR line, nothing for the main loop, rejected without requeue (into the DLQ).
  for (const std::string body : {"not json", R"({"symbol":"X"})", ""}) {
    SCOPED_TRACE(body);
    const StreamReaction bad = react_to(delivery(body, 8));
    EXPECT_FALSE(bad.event || bad.end);
    EXPECT_EQ(bad.settle, StreamReaction::Settle::reject);
    EXPECT_EQ(bad.delivery_tag, 8U);
    ASSERT_TRUE(bad.log);
    EXPECT_EQ(bad.log->level, Level::error);
    EXPECT_TRUE(bad.log->text.starts_with("Failed to parse evaluated alert: ")) << bad.log->text;
    EXPECT_GT(bad.log->text.size(), std::string("Failed to parse evaluated alert: ").size());
  }
}

TEST(ReactToStreamItem, ABodyTooLargeToHoldIsRejectedWithAWarning) {
  rabbitmq::Delivery dropped;
  dropped.delivery_tag = 9;
  dropped.dropped_body_size = 5'000'000'000;
  const StreamReaction reaction = react_to(std::move(dropped));
  EXPECT_FALSE(reaction.event || reaction.end);
  EXPECT_EQ(reaction.settle, StreamReaction::Settle::reject);
  EXPECT_EQ(reaction.delivery_tag, 9U);
  EXPECT_EQ(reaction.log, (runtime::LogLine{Level::warn,
                                            "Rejected a message of 5000000000 bytes: larger than the 1000000 "
                                            "bytes a message may have"}));
}

TEST(ReactToStreamItem, AFailedStreamEndsTheSessionWithAnErrorEventAnEndedOneWithout) {
  const rabbitmq::Error reset{"connection reset", std::make_error_code(std::errc::connection_reset)};
  const StreamReaction failed = react_to(rabbitmq::stream::Error{reset});
  ASSERT_TRUE(failed.end && failed.end->failure);
  EXPECT_EQ(failed.end->failure->log, (runtime::LogLine{Level::error, "Consumer error: connection reset"}));
  EXPECT_EQ(failed.end->failure->error_event, reset);  // its code too
  EXPECT_EQ(failed.settle, StreamReaction::Settle::none);

  const StreamReaction ended = react_to(rabbitmq::stream::End{});
  ASSERT_TRUE(ended.end && ended.end->failure);
  EXPECT_EQ(ended.end->failure->log, (runtime::LogLine{Level::warn, "Consumer stream ended"}));
  EXPECT_FALSE(ended.end->failure->error_event);

  // An interrupted wait: nothing to do; the session looks at the shutdown flag next.
  const StreamReaction cancelled = react_to(rabbitmq::stream::Cancelled{});
  EXPECT_FALSE(cancelled.end || cancelled.event || cancelled.log);
  EXPECT_EQ(cancelled.settle, StreamReaction::Settle::none);
}

}  // namespace
}  // namespace orlenta::amqp
