#pragma once

// The AMQP consumer: a queue of its own on the broker, bound to the platform's fanout exchange of
// evaluated alerts, with a dead-letter queue; each delivery is decoded, handed to the main loop and
// only then acknowledged. It reconnects 5 seconds after every failure until the shutdown flag is set.
// The queue's set-up and upkeep are in terminal_queue.hpp, the catch-up at start in catch_up.hpp.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orlenta/amqp/amqp_session.hpp"
#include "orlenta/amqp/catch_up.hpp"
#include "orlenta/amqp/stream_source.hpp"
#include "orlenta/amqp/terminal_queue.hpp"
#include "orlenta/runtime/events.hpp"
#include "orlenta/runtime/reconnect_loop.hpp"
#include "vembrolix/common/error.hpp"
#include "vembrolix/common/rabbitmq/pool.hpp"
#include "vembrolix/common/rabbitmq/rules.hpp"

namespace orlenta::amqp {

namespace rabbitmq = vembrolix::rabbitmq;
using vembrolix::common::CommonError;
using vembrolix::common::CommonResult;

class AlertConsumer {
 public:
  static constexpr std::uint64_t kMessageTtlMs = 5000;
  static constexpr std::uint64_t kDlqTtlMs = 60000;
  static constexpr std::uint64_t kQueueExpiresMs = 120000;
  static constexpr std::uint32_t kQueueCandidates = 10;
  // How long a reconnect tries again a claim that may still be its own lost connection's.
  static constexpr std::chrono::seconds kClaimPatience{15};
  static constexpr runtime::ReconnectTexts kReconnectTexts{
      .stopping = "Shutdown requested, stopping consumer",
      .reconnecting = "Reconnecting to RabbitMQ...",
  };
  static constexpr std::string_view kShutdownReceived = "Shutdown signal received";

  // Connects to the broker (a pool of one channel slot), or to the first of a cluster's nodes (`url`,
  // then `more_urls`) that answers. A failure is the pool's creation's. `timeouts` differ from the
  // client's defaults only in tests.
  static boost::asio::awaitable<CommonResult<AlertConsumer>> create(std::string url, std::string exchange,
                                                                    std::string consumer_name,
                                                                    std::uint16_t prefetch_count,
                                                                    rabbitmq::ClientTimeouts timeouts = {},
                                                                    std::vector<std::string> more_urls = {});

  AlertConsumer(std::shared_ptr<rabbitmq::RabbitMQPool> pool, std::string exchange, std::string consumer_name,
                std::uint16_t prefetch_count);

  // "orlenta-" and the consumer name: the base of the queue's name and the consumer tag.
  const std::string& queue_name() const { return base_; }
  const std::shared_ptr<rabbitmq::RabbitMQPool>& pool() const { return pool_; }

  // The consumer task's body. Run it on a strand. Sets up the queue, runs the binding upkeep beside
  // the consumer and consumes, reconnecting after failures, until the shutdown flag is set: then it
  // returns within moments in every state, a broker request in progress cancelled, and the upkeep
  // ended with it. Returns the failure when the queue cannot be set up.
  boost::asio::awaitable<std::optional<CommonError>> run(runtime::EventSender events,
                                                         runtime::ShutdownReceiver shutdown);

  // A new channel (reconnecting first when the connection is dead) with QoS set to the prefetch count,
  // consuming from the queue found at set-up with the base name as tag, every delivery to be
  // acknowledged. The queue's claim is taken again first: when another terminal took the queue
  // meanwhile, the search goes on from the next candidate (see consume_from_queue). A queue that has
  // gone meanwhile (a broker restart drops it) is declared and bound again first.
  boost::asio::awaitable<CommonResult<rabbitmq::DeliveryStream>> connect_consumer();

  // The pause before reconnecting: ReconnectLoop::kPause, shorter only in tests.
  void set_reconnect_pause(std::chrono::steady_clock::duration pause) { reconnect_pause_ = pause; }
  // Classic queues unless set (before `run`); quorum queues outlive the loss of a cluster's node.
  void set_queue_kind(rabbitmq::QueueKind kind) { queue_kind_ = kind; }
  // Told of each delivery's body from now on (for a recording).
  void set_message_tap(runtime::MessageTap tap) { tap_ = std::move(tap); }
  // Catches up from the history stream once, when the first session starts (before `run`).
  void set_backfill(Backfill backfill) { backfill_ = std::move(backfill); }
  // Reads the exchange's history stream live instead of a queue of its own (before `run`).
  void set_stream_source(StreamSource source) { stream_source_ = std::move(source); }

 private:
  boost::asio::awaitable<runtime::SessionEnd> run_session(runtime::EventSender& events,
                                                          const runtime::ShutdownReceiver& shutdown);
  QueuePlan queue_plan() const;
  // Runs sessions with reconnects until the shutdown flag is set.
  boost::asio::awaitable<void> consume_until_shutdown(runtime::SessionRun session,
                                                      runtime::EventSender& events,
                                                      const runtime::ShutdownReceiver& shutdown);
  // The stream source's run and session (stream_source.cpp).
  boost::asio::awaitable<std::optional<CommonError>> run_stream(runtime::EventSender& events,
                                                                const runtime::ShutdownReceiver& shutdown);
  boost::asio::awaitable<runtime::SessionEnd> run_stream_session(const std::string& stream,
                                                                 runtime::EventSender& events,
                                                                 const runtime::ShutdownReceiver& shutdown);
  // Reads until the shutdown flag is set or the stream fails or ends; a delivery below `end` (the
  // stream's end when a resume began) was published while away and rings no bell.
  boost::asio::awaitable<runtime::SessionEnd> read_stream(const std::string& stream, StreamReader& reader,
                                                          std::optional<std::uint64_t> end,
                                                          runtime::EventSender& events,
                                                          const runtime::ShutdownReceiver& shutdown);
  // The stream source's catch-up ends, told in the line the queue source's ends with (no live alerts
  // are held: the one reading brings the history, then the live alerts).
  void end_stream_catch_up(const std::string& stream, std::string_view why);
  // Beside a reading: ends the catch-up once the history brings nothing for a while.
  boost::asio::awaitable<void> end_catch_up_when_quiet(std::string stream);
  // Tells the main loop, and the log, that the session consumes from `source` (and, back at a
  // cluster, after how long away).
  boost::asio::awaitable<void> announce_connected(const std::string& source, runtime::EventSender& events);
  // Starts the clock of the time away from a cluster, unless it runs already.
  void note_lost_connection();
  // Beside a session: a message TTL after its start (when every alert that waited has been delivered
  // or has expired) reads the dead-letter queue's count, and after an outage says how many alerts
  // expired while the terminal was away.
  boost::asio::awaitable<void> count_dead_letters(std::string queue, bool after_outage);

  std::shared_ptr<rabbitmq::RabbitMQPool> pool_;
  std::string exchange_;
  std::string consumer_name_;
  std::uint16_t prefetch_count_;
  std::string base_;
  runtime::MessageTap tap_;
  std::chrono::steady_clock::duration reconnect_pause_ = runtime::ReconnectLoop::kPause;
  rabbitmq::QueueKind queue_kind_ = rabbitmq::QueueKind::classic;
  std::optional<QueueSearch> search_;  // the queue source's, from set-up on
  std::string queue_;                  // the queue it found, or found next when another took it
  std::optional<StreamSource> stream_source_;
  std::optional<StreamResume> resume_;   // the stream source's position, kept over reconnects
  std::optional<OpenRetry> open_retry_;  // the stream source's, over reconnects
  // The pause before the next reconnect when it is not the usual one (the stream source's).
  std::optional<std::chrono::steady_clock::duration> next_pause_;
  bool reading_delivered_ = false;
  bool last_reading_empty_ = false;   // the reading before failed without a delivery               // the
                                      // stream session's reading has brought a delivery
  std::optional<Backfill> backfill_;  // reset once the catch-up has been tried
  // The stream source's catch-up, from its start on: its first reading shows the history up to the
  // stream's end at that start.
  struct StreamCatchUp {
    std::chrono::steady_clock::time_point started;
    HistoryWait wait;
    std::uint64_t shown = 0;  // history alerts handed to the main loop
  };
  std::optional<StreamCatchUp> stream_catch_up_;
  std::optional<DeadLetterCount> dead_letters_;  // as last read
  std::uint64_t rejected_ = 0;                   // bodies this terminal dead-lettered since then
  bool lost_ = false;                            // a session failed since the last one started
  // The last session's connection was lost without the broker closing it: its claim may linger.
  bool claim_may_linger_ = false;
  // When the connection to a cluster was lost (and not yet back): for the log line on its return.
  std::optional<std::chrono::steady_clock::time_point> away_since_;
};

}  // namespace orlenta::amqp
