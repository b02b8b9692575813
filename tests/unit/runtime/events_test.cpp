#include "orlenta/runtime/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace orlenta::runtime {

namespace asio = boost::asio;
namespace {

event::Error error_event(int n) {
  return event::Error{std::to_string(n)};
}

std::string text_of(const ConsumerEvent& event) {
  return std::get<event::Error>(event).text;
}

// Free functions rather than lambdas: g++ 12 mishandles by-value parameters of coroutine lambdas.
asio::awaitable<void> send_numbers(EventSender events, int count, std::vector<bool>& results) {
  for (int i = 0; i < count; ++i) {
    const bool sent = co_await events.send(error_event(i));
    results.push_back(sent);
  }
}

asio::awaitable<void> receive_all(EventReceiver& events, std::vector<std::string>& out) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    out.push_back(text_of(*event));
  }
}

asio::awaitable<void> wait_three_times(ShutdownReceiver shutdown, std::vector<bool>& out) {
  // The last wait finds the flag already set.
  for (auto timeout : {std::chrono::milliseconds(1), std::chrono::milliseconds(3600000),
                       std::chrono::milliseconds(3600000)}) {
    const bool set = co_await shutdown.wait_for(timeout);
    out.push_back(set);
  }
}

// A sender that fills the channel waits for room; nothing is lost or reordered, and the receiver
// sees "closed" only after the last queued event once the sender is gone.
TEST(EventChannelTest, BackPressureOrderAndCloseAfterDrain) {
  asio::io_context context;
  auto [sender, receiver] = EventChannel::create(3);
  constexpr int kEvents = 50;
  std::vector<std::string> received;
  std::vector<bool> sent;
  asio::co_spawn(asio::make_strand(context), send_numbers(std::move(sender), kEvents, sent), asio::detached);
  asio::co_spawn(asio::make_strand(context), receive_all(receiver, received), asio::detached);
  std::thread second([&context] { context.run(); });
  context.run();
  second.join();
  EXPECT_EQ(sent, std::vector<bool>(kEvents, true));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(received[i], std::to_string(i));
  EXPECT_TRUE(std::holds_alternative<EventReceiver::Closed>(receiver.try_receive()));
}

TEST(EventChannelTest, ClosedOnlyWhenEveryCopyOfTheSenderIsGone) {
  auto [sender, receiver] = EventChannel::create(2);
  auto copy = std::make_unique<EventSender>(sender);
  ConsumerEvent event = error_event(1);
  EXPECT_TRUE(sender.try_send(event));
  { EventSender gone = std::move(sender); }
  EXPECT_EQ(text_of(std::get<ConsumerEvent>(receiver.try_receive())), "1");
  EXPECT_TRUE(std::holds_alternative<EventReceiver::Empty>(receiver.try_receive()));
  copy.reset();
  EXPECT_TRUE(std::holds_alternative<EventReceiver::Closed>(receiver.try_receive()));
}

TEST(EventChannelTest, DrainedOnceTheReceiverHasTakenEverythingOrIsGone) {
  auto [sender, receiver] = EventChannel::create(2);
  EXPECT_TRUE(sender.drained());
  ConsumerEvent first = error_event(1);
  ConsumerEvent second = error_event(2);
  EXPECT_TRUE(sender.try_send(first));
  EXPECT_TRUE(sender.try_send(second));
  EXPECT_FALSE(sender.drained());
  (void)receiver.try_receive();
  EXPECT_FALSE(sender.drained());
  (void)receiver.try_receive();
  EXPECT_TRUE(sender.drained());
  ConsumerEvent third = error_event(3);
  EXPECT_TRUE(sender.try_send(third));
  { EventReceiver gone = std::move(receiver); }
  EXPECT_TRUE(sender.drained());
}

asio::awaitable<void> note_drained(EventSender& events, std::vector<bool>& out) {
  const bool drained = co_await events.wait_drained();
  // cppcheck-suppress missingReturn ; a coroutine of awaitable<void> ends without co_return
  out.push_back(drained);
}

TEST(EventChannelTest, AWaitForTheDrainEndsOnceTheLastEventIsTakenOrTheReceiverIsGone) {
  asio::io_context context;
  auto [sender, receiver] = EventChannel::create(2);
  auto owned_receiver = std::make_unique<EventReceiver>(std::move(receiver));
  const auto run = [&context] {
    context.restart();
    context.run_for(std::chrono::milliseconds(20));
  };
  ConsumerEvent first = error_event(1);
  ConsumerEvent second = error_event(2);
  EXPECT_TRUE(sender.try_send(first));
  EXPECT_TRUE(sender.try_send(second));
  std::vector<bool> drained;
  asio::co_spawn(context, note_drained(sender, drained), asio::detached);
  run();
  EXPECT_TRUE(drained.empty());
  (void)owned_receiver->try_receive();
  run();
  EXPECT_TRUE(drained.empty());
  (void)owned_receiver->try_receive();
  run();
  EXPECT_EQ(drained, std::vector<bool>{true});
  asio::co_spawn(context, note_drained(sender, drained), asio::detached);  // drained already
  run();
  EXPECT_EQ(drained, (std::vector<bool>{true, true}));
  ConsumerEvent third = error_event(3);
  EXPECT_TRUE(sender.try_send(third));
  asio::co_spawn(context, note_drained(sender, drained), asio::detached);
  run();
  EXPECT_EQ(drained.size(), 2U);
  owned_receiver.reset();
  run();
  EXPECT_EQ(drained, (std::vector<bool>{true, true, true}));
}

TEST(EventChannelTest, SendFailsOnceTheReceiverIsGoneEvenWhileWaiting) {
  asio::io_context context;
  auto [sender, receiver] = EventChannel::create(1);
  auto owned_receiver = std::make_unique<EventReceiver>(std::move(receiver));
  std::vector<bool> results;
  asio::co_spawn(context, send_numbers(std::move(sender), 2, results), asio::detached);  // the second waits
  context.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(results, std::vector<bool>{true});
  owned_receiver.reset();
  context.restart();
  context.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

TEST(ShutdownSignalTest, WaitEndsAtOnceWhenSetAndTimesOutOtherwise) {
  asio::io_context context;
  ShutdownSignal signal;
  auto receiver = signal.subscribe();
  std::vector<bool> results;
  asio::co_spawn(asio::make_strand(context), wait_three_times(receiver, results), asio::detached);
  std::thread setter([&signal] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    signal.set();
  });
  context.run();
  setter.join();
  EXPECT_EQ(results, (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(receiver.is_set());
}

}  // namespace
}  // namespace orlenta::runtime
