// Where a catch-up from the history stream meets the live queue, without a broker.

#include "orlenta/amqp/catch_up.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orlenta/amqp/amqp_session.hpp"

namespace orlenta::amqp {
namespace {

// A taken-over queue's backlog: the history shows it too, so it goes on past the first alert both have
// to the newest held ones; the held twins of what it showed are dropped at the hand-over.
TEST(CatchUpJoinTest, TheHistoryMeetsTheLiveQueueAtItsNewestHeldAlerts) {
  CatchUpJoin join;
  EXPECT_EQ(history_name("vembrolix.alerts.evaluated"), "vembrolix.alerts.evaluated.history");
  const std::size_t held = CatchUpJoin::kLiveEdge + 2;
  for (std::size_t i = 0; i < held; ++i) EXPECT_TRUE(join.hold("b" + std::to_string(i)));
  EXPECT_FALSE(join.meets_live("b0"));  // the backlog's first: the history goes on
  EXPECT_FALSE(join.meets_live("b1"));
  EXPECT_TRUE(join.meets_live("b2"));    // among the newest kLiveEdge
  EXPECT_FALSE(join.meets_live("b2 "));  // the bytes, not the meaning
  EXPECT_FALSE(join.meets_live("new"));
  for (std::size_t i = 0; i < 3; ++i) join.shown_from_history("b" + std::to_string(i));
  const auto bodies = join.take_held();
  ASSERT_EQ(bodies.size(), held - 3);
  EXPECT_EQ(bodies.front(), "b3");
  EXPECT_FALSE(join.meets_live("b50"));
  EXPECT_EQ(join.held_count(), 0U);
}

TEST(CatchUpJoinTest, HeldAlertsAreBoundedAndComeBackInArrivalOrder) {
  CatchUpJoin join;
  const std::string body(1 << 20, 'x');
  std::size_t accepted = 0;
  while (join.hold(body + std::to_string(accepted))) ++accepted;
  // The digits make each body a little longer than a MiB: the bound is passed one body earlier.
  EXPECT_EQ(accepted, CatchUpJoin::kMaxHeldBytes / body.size() - 1);
  const auto held = join.take_held();
  ASSERT_EQ(held.size(), accepted + 1);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], body + std::to_string(i));
}

TEST(CatchUpJoinTest, ALiveTwinOfARecentlyShownHistoryAlertIsRecognisedUntilItIsForgotten) {
  CatchUpJoin join;
  join.shown_from_history("first");
  join.shown_from_history("again");
  join.shown_from_history("again");
  EXPECT_TRUE(join.was_shown("first"));
  EXPECT_FALSE(join.was_shown("firs"));
  EXPECT_FALSE(join.was_shown("first "));
  for (std::size_t i = 0; i + 3 < CatchUpJoin::kShownRemembered; ++i)
    join.shown_from_history(std::to_string(i));
  EXPECT_TRUE(join.was_shown("first"));  // exactly as many remembered
  join.shown_from_history("one more");
  EXPECT_FALSE(join.was_shown("first"));
  join.shown_from_history("and another");
  EXPECT_TRUE(join.was_shown("again"));  // its second showing is still remembered
  join.shown_from_history("and a third");
  EXPECT_FALSE(join.was_shown("again"));
  EXPECT_TRUE(join.was_shown("one more"));
}

}  // namespace
}  // namespace orlenta::amqp
