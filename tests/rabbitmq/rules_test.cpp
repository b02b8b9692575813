#include "vembrolix/common/rabbitmq/rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vembrolix/common/rabbitmq/client.hpp"

namespace vembrolix::rabbitmq {
namespace {

using namespace std::chrono_literals;

TEST(WhitelistTest, OnlyExactNamesPass) {
  EXPECT_TRUE(is_known_exchange("vembrolix.alerts.evaluated"));
  EXPECT_TRUE(is_known_exchange("vembrolix.ticks"));
  for (const char* name :
       {"Vembrolix.alerts.evaluated", "vembrolix.alerts.evaluated ", "vembrolix.alerts.evaluate", "",
        "vembrolix", "vembrolix.alerts.evaluated.orlenta-terminal"}) {
    EXPECT_FALSE(is_known_exchange(name)) << "'" << name << "'";
  }
}

TEST(WhitelistTest, UnknownExchangeMessageListsEveryNameInOrder) {
  const std::string message = unknown_exchange_message("vembrolix.alert");
  const std::string head =
      "Unknown exchange 'vembrolix.alert'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
      "(common/src/rabbitmq). Known exchanges: vembrolix.api.commands, vembrolix.alerts, ";
  EXPECT_EQ(message.substr(0, head.size()), head);
  const std::string tail = "vembrolix.l2, vembrolix.scanner, vembrolix.ticks";
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  std::size_t commas = 0;
  for (std::size_t at = message.find(", "); at != std::string::npos; at = message.find(", ", at + 1))
    ++commas;
  EXPECT_EQ(commas, 18U);
}

TEST(QueueArgumentsTest, FullAndReducedForms) {
  const DlqPlan full{"q", "q.dlq", 5000, 60000, 120000};
  EXPECT_EQ(main_queue_arguments(full), (FieldTable{{"x-dead-letter-exchange", std::string()},
                                                    {"x-dead-letter-routing-key", std::string("q.dlq")},
                                                    {"x-message-ttl", std::int64_t{5000}},
                                                    {"x-expires", std::int64_t{120000}}}));
  EXPECT_EQ(dlq_arguments(full),
            (FieldTable{{"x-message-ttl", std::int64_t{60000}}, {"x-expires", std::int64_t{120000}}}));

  const DlqPlan no_expiry{"q", "q.dlq", 5000, 60000, std::nullopt};
  EXPECT_EQ(main_queue_arguments(no_expiry).size(), 3U);
  EXPECT_EQ(dlq_arguments(no_expiry), (FieldTable{{"x-message-ttl", std::int64_t{60000}}}));

  const DlqPlan reduced{"q", "q.dlq", std::nullopt, 60000, std::nullopt};
  EXPECT_EQ(main_queue_arguments(reduced), (FieldTable{{"x-dead-letter-exchange", std::string()},
                                                       {"x-dead-letter-routing-key", std::string("q.dlq")}}));
  EXPECT_EQ(dlq_arguments(reduced), (FieldTable{{"x-message-ttl", std::int64_t{60000}}}));
}

TEST(QueueArgumentsTest, QuorumQueuesAddTheirTypeAndDeadLetterAtLeastOnce) {
  const FieldTable quorum_main{{"x-queue-type", std::string("quorum")},
                               {"x-dead-letter-strategy", std::string("at-least-once")},
                               {"x-overflow", std::string("reject-publish")}};
  const FieldTable quorum_dlq{{"x-queue-type", std::string("quorum")}};
  for (const DlqPlan& classic :
       {DlqPlan{"q", "q.dlq", 5000, 60000, 120000, QueueKind::classic},
        DlqPlan{"q", "q.dlq", std::nullopt, 60000, std::nullopt, QueueKind::classic}}) {
    DlqPlan quorum = classic;
    quorum.kind = QueueKind::quorum;
    FieldTable main = main_queue_arguments(classic);
    main.insert(main.end(), quorum_main.begin(), quorum_main.end());
    EXPECT_EQ(main_queue_arguments(quorum), main);
    FieldTable dlq = dlq_arguments(classic);
    dlq.insert(dlq.end(), quorum_dlq.begin(), quorum_dlq.end());
    EXPECT_EQ(dlq_arguments(quorum), dlq);
  }
  EXPECT_EQ(queue_kind_named("quorum"), QueueKind::quorum);
  EXPECT_EQ(queue_kind_named("classic"), QueueKind::classic);
  EXPECT_EQ(queue_kind_named("Quorum"), std::nullopt);
}

TEST(StreamTest, AgesAreACountAndOneOfTheBrokersUnits) {
  const std::vector<std::pair<std::string, std::optional<std::chrono::seconds>>> cases{
      {"30s", 30s},
      {"30m", 30min},
      {"24h", 24h},
      {"7D", 7 * 24h},
      {"1M", 30 * 24h},
      {"1Y", 365 * 24h},
      {"0030m", 30min},
      {"0m", {}},
      {"30", {}},
      {"m", {}},
      {"", {}},
      {"30d", {}},
      {"-5m", {}},
      {"3.5h", {}},
      {" 30m", {}},
      {"30m ", {}},
      {"1234567890s", {}},
      {"30mm", {}},
      // At most ten years, however written.
      {"10Y", 3650 * 24h},
      {"3650D", 3650 * 24h},
      {"121M", 3630 * 24h},
      {"315360000s", 3650 * 24h},
      {"11Y", {}},
      {"3651D", {}},
      {"122M", {}},
      {"315360001s", {}},
      {"60Y", {}},
      {"300Y", {}},
      {"999999999Y", {}},
  };
  for (const auto& [text, age] : cases) EXPECT_EQ(parse_stream_age(text), age) << "'" << text << "'";
}

TEST(StreamTest, ArgumentsOfTheStreamAndOfAConsumerStartingAtEachKindOfOffset) {
  EXPECT_EQ(stream_arguments("24h"),
            (FieldTable{{"x-queue-type", std::string("stream")}, {"x-max-age", std::string("24h")}}));
  const auto since = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'000'000'999));
  const std::vector<std::pair<StreamOffset, FieldValue>> cases{
      {stream_offset::Since{since}, FieldTimestamp{1'765'000'000}},
      // Never a time before 1970, which the broker would read as one far ahead.
      {stream_offset::Since{std::chrono::system_clock::time_point(-std::chrono::hours(24))},
       FieldTimestamp{0}},
      {stream_offset::First{}, std::string("first")},
      {stream_offset::Next{}, std::string("next")},
      {stream_offset::Last{}, std::string("last")},
      {stream_offset::At{0}, std::int64_t{0}},
      {stream_offset::At{1'234'567}, std::int64_t{1'234'567}},
      {stream_offset::At{UINT64_MAX}, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [from, value] : cases) {
    EXPECT_EQ(stream_offset_arguments(from), (FieldTable{{"x-stream-offset", value}})) << from.index();
  }
}

TEST(RefusalTest, AQueueNotRunningYetIsToldFromOneThatIsMissing) {
  const std::string down =
      "server channel error 404: NOT_FOUND - home node 'rabbit@localhost' of durable queue 'x.history' in "
      "vhost '/' is down or inaccessible";
  EXPECT_TRUE(is_queue_not_running({down, ReplyCode::not_found}));
  EXPECT_FALSE(is_queue_not_running(
      {"server channel error 404: NOT_FOUND - no queue 'q' in vhost '/'", ReplyCode::not_found}));
  EXPECT_FALSE(
      is_queue_not_running({"server channel error 406: PRECONDITION_FAILED - is down or inaccessible",
                            ReplyCode::precondition_failed}));
  // The code decides: the broker's words without its reply code are no refusal.
  EXPECT_FALSE(is_queue_not_running({down, Errc::failed}));
}

TEST(RefusalTest, MigrationOnlyForInequivalentArguments) {
  EXPECT_TRUE(is_inequivalent_arguments(
      {"server channel error 406: PRECONDITION_FAILED - inequivalent arg 'x-message-ttl' for queue 'q'",
       ReplyCode::precondition_failed}));
  EXPECT_FALSE(is_inequivalent_arguments(
      {"server channel error 406: PRECONDITION_FAILED - queue 'q' in use", ReplyCode::precondition_failed}));
  EXPECT_FALSE(is_inequivalent_arguments({"inequivalent arg 'x' (no reply code)", Errc::failed}));
  EXPECT_FALSE(is_inequivalent_arguments(
      {"server channel error 405: RESOURCE_LOCKED - cannot obtain exclusive access to locked queue 'q'",
       ReplyCode::resource_locked}));
  // The code decides: the broker's words alone, without its reply code, are no refusal.
  EXPECT_FALSE(is_inequivalent_arguments(
      {"server channel error 406: PRECONDITION_FAILED - inequivalent arg 'x-message-ttl'", Errc::failed}));
}

TEST(RefusalTest, BindRepairFollowsTheNotFoundText) {
  struct Case {
    Error refusal;
    std::optional<std::pair<bool, bool>> repair;  // exchange, queue
  };
  const Case cases[] = {
      {{"server channel error 404: NOT_FOUND - no exchange 'x' in vhost '/'", ReplyCode::not_found},
       std::pair{true, false}},
      {{"server channel error 404: NOT_FOUND - no queue 'q' in vhost '/'", ReplyCode::not_found},
       std::pair{false, true}},
      {{"NOT_FOUND - no queue 'q' and no exchange 'x'", ReplyCode::not_found}, std::pair{true, true}},
      {{"NOT_FOUND - something else", ReplyCode::not_found}, std::pair{true, true}},
      {{"server channel error 403: ACCESS_REFUSED - no queue 'q'", reply_error(403)}, std::nullopt},
      // The code decides: a text that reads NOT_FOUND without the broker's reply code re-creates nothing.
      {{"server channel error 404: NOT_FOUND - no queue 'q' in vhost '/'", Errc::failed}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto repair = repair_for_bind_refusal(c.refusal);
    ASSERT_EQ(repair.has_value(), c.repair.has_value()) << c.refusal.text;
    if (repair) {
      EXPECT_EQ(repair->exchange, c.repair->first) << c.refusal.text;
      EXPECT_EQ(repair->queue, c.repair->second) << c.refusal.text;
    }
  }
}

TEST(RedactionTest, DropsOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"amqp://user:secret@broker:5672/vh", "amqp://user@broker:5672/vh"},
      {"amqps://user:s3cr%40t@broker/", "amqps://user@broker/"},
      {"amqp://user:p@ss@broker:5672/%2f", "amqp://user@broker:5672/%2f"},
      {"amqp://user:@broker", "amqp://user@broker"},
      {"amqp://user@broker:5672/", "amqp://user@broker:5672/"},
      {"amqp://broker:5672/a:b@c", "amqp://broker:5672/a:b@c"},
      // Passwords that a URL parser refuses: still cut by the structure.
      {"amqp://user:100%sure@host/", "amqp://user@host/"},
      {"amqp://user:pa#ss@host:5672/vh", "amqp://user@host:5672/vh"},
      {"amqp://user:a?b@host", "amqp://user@host"},
      {"amqp://user:x@y#z@host/", "amqp://user@host/"},
      {"amqp://broker", "amqp://broker"},
      {"not a url", "not a url"},
      // A '/' in the password: not the start of the path, since no port follows the ':'.
      {"amqp://user:pa/ss@host:5672/", "amqp://user@host:5672/"},
      {"amqp://user:a/b/c@host/vh", "amqp://user@host/vh"},
      {"amqp://user:a/b@c@host", "amqp://user@host"},
      {"amqp://u:ab,amqp://cd@h2/", "amqp://u@h2/"},
      // Cut inside its password (no '@' ever comes): all of it may be the password.
      {"amqp://user:pa/ss", "amqp://user"},
      {"amqp://host:abc/vh", "amqp://host"},
      // A port, an IPv6 address: no password.
      {"amqp://host:5672/a@b", "amqp://host:5672/a@b"},
      {"amqp://[::1]:5672/v@h", "amqp://[::1]:5672/v@h"},
      {"amqp://u:p@[::1]:5672/", "amqp://u@[::1]:5672/"},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(redact_url_password(url), logged) << url;
}

TEST(ReplyTextTest, CarriesCodeNameAndText) {
  EXPECT_EQ(broker_error_text("server channel error", 404, "NOT_FOUND - no queue 'q' in vhost '/'"),
            "server channel error 404: NOT_FOUND - no queue 'q' in vhost '/'");
  EXPECT_EQ(broker_error_text("server connection error", 320, "shutdown"),
            "server connection error 320: CONNECTION_FORCED - shutdown");
  EXPECT_EQ(broker_error_text("server channel error", 999, "odd"), "server channel error 999: UNKNOWN - odd");
}

TEST(MaintenanceScheduleTest, MissedTicksAreSkipped) {
  const std::chrono::steady_clock::time_point start{};
  EXPECT_EQ(next_tick(start, start + 10s, 300s), start + 300s);
  EXPECT_EQ(next_tick(start, start + 300s, 300s), start + 600s);
  // A check (or a suspension) that overran two periods: no burst, the schedule goes on.
  EXPECT_EQ(next_tick(start, start + 700s, 300s), start + 900s);
}

// Callers decide on a refusal by its reply code, which keeps the broker's number and names it.
TEST(ClientErrorCodes, ABrokersReplyCodeAndTheClientsOwnFailuresAreDistinctCodes) {
  EXPECT_EQ(reply_error(404), ReplyCode::not_found);
  EXPECT_EQ(reply_error(404).message(), "NOT_FOUND");
  EXPECT_EQ(reply_error(541).message(), "INTERNAL_ERROR");
  EXPECT_NE(reply_error(406), ReplyCode::not_found);
  EXPECT_NE(std::error_code(Errc::failed), reply_error(1));
  EXPECT_EQ(std::error_code(Errc::cancelled).message(), kCancelledText);
  EXPECT_EQ(Error{"channel is closed"}.code, Errc::failed);
}

TEST(SplitBrokerUrls, SplitsOnlyAtACommaThatStartsAnotherUrl) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"amqp://u:p@h/", {"amqp://u:p@h/"}},
      {"amqp://h1,amqp://h2", {"amqp://h1", "amqp://h2"}},
      {"amqps://u:a,b@h1:5671/v,amqp://h2,amqps://h3",
       {"amqps://u:a,b@h1:5671/v", "amqp://h2", "amqps://h3"}},
      {"amqp://u:p,amqp@h1", {"amqp://u:p,amqp@h1"}},
      {"", {""}},
      // A password holding ",amqp://" and '/': the list is not cut inside it.
      {"amqp://u:SECRET1@h1/,amqp://u:pa/ss2@h2/", {"amqp://u:SECRET1@h1/", "amqp://u:pa/ss2@h2/"}},
      {"amqp://u:SECRET1@h1/,amqp://u:ab,amqp://cd@h2/,amqps://h3",
       {"amqp://u:SECRET1@h1/", "amqp://u:ab,amqp://cd@h2/", "amqps://h3"}},
      {"amqp://u:x,amqps://y/z@h1,amqp://h2", {"amqp://u:x,amqps://y/z@h1", "amqp://h2"}},
      {",amqp://h1", {"", "amqp://h1"}},
  };
  for (const auto& [text, urls] : cases) {
    EXPECT_EQ(split_broker_urls(text), urls) << text;
    // No node's redaction shows a part of a password.
    for (const std::string& url : split_broker_urls(text)) {
      for (const char* secret : {"SECRET1", "pa/ss2", "ab,amqp://cd", "x,amqps://y/z"}) {
        EXPECT_EQ(redact_url_password(url).find(secret), std::string::npos) << url;
      }
    }
  }
}

}  // namespace
}  // namespace vembrolix::rabbitmq
