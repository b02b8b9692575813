#include "orlenta/runtime/name_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace orlenta::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(CallOnOwnThread, TheResultComesBackOnTheCallersStrand) {
  asio::io_context context;
  auto strand = asio::make_strand(context);
  std::optional<std::optional<int>> result;
  bool on_strand = false;
  asio::co_spawn(strand, call_on_own_thread<int>([] { return 42; }),
                 [&](const std::exception_ptr&, std::optional<int> value) {
                   on_strand = strand.running_in_this_thread();
                   result = value;
                 });
  context.run_for(5s);
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(result, std::optional<int>(42));
}

// A name server that does not answer: the cancelled call ends at once with nothing, the runtime runs
// dry without waiting for the thread, and the thread's late result goes nowhere.
TEST(CallOnOwnThread, ACancelledCallEndsAtOnceAndTheRuntimeNeedNotWaitForIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  auto work_finished = finished.get_future();
  {
    asio::io_context context;
    asio::cancellation_signal cancel;
    std::optional<std::optional<std::string>> result;
    asio::co_spawn(context, call_on_own_thread<std::string>([released, &finished] {
                     released.wait();
                     finished.set_value();
                     return std::string("late");
                   }),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](const std::exception_ptr&, std::optional<std::string> value) {
                         result = std::move(value);
                       }));
    context.poll();
    cancel.emit(asio::cancellation_type::terminal);
    context.run();  // returns although the call's thread is still blocked
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
  }  // the runtime is gone while the call still runs
  release.set_value();
  ASSERT_EQ(work_finished.wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(10ms);  // the thread's last steps after the work
}

TEST(LookupAddresses, GivesTheAddressesOrTheResolversText) {
  const auto loopback = lookup_addresses<asio::ip::tcp::endpoint>("127.0.0.1", "4433", SOCK_STREAM);
  ASSERT_TRUE(std::holds_alternative<std::vector<asio::ip::tcp::endpoint>>(loopback));
  const auto& endpoints = std::get<std::vector<asio::ip::tcp::endpoint>>(loopback);
  ASSERT_FALSE(endpoints.empty());
  EXPECT_EQ(endpoints.front(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4433));

  // Refused without asking a name server: a service that is no number and no known name.
  const auto refused = lookup_addresses<asio::ip::tcp::endpoint>("127.0.0.1", "no-such-service", SOCK_STREAM);
  ASSERT_TRUE(std::holds_alternative<vembrolix::common::Error>(refused));
  EXPECT_FALSE(std::get<vembrolix::common::Error>(refused).text.empty());
}

}  // namespace
}  // namespace orlenta::runtime
