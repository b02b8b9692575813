#include "orlenta/core/name_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace orlenta::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(DetachedCall, TheResultComesBackOnTheCallersExecutor) {
  asio::io_context context;
  auto strand = asio::make_strand(context);
  // The caller waits on something of its own meanwhile (in the consumers, a wake-up timer).
  auto waiting = asio::make_work_guard(context);
  bool done_on_strand = false;
  const auto call = DetachedCall<int>::start([] { return 42; }, strand,
                                             [&] {
                                               done_on_strand = strand.running_in_this_thread();
                                               waiting.reset();
                                             });
  context.run_for(5s);
  EXPECT_TRUE(done_on_strand);
  EXPECT_EQ(call->take(), 42);
  EXPECT_EQ(call->take(), std::nullopt);  // taken once
}

TEST(DetachedCall, AnAbandonedCallNeitherPostsNorOutlivesTheRuntimeWithIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  auto work_finished = finished.get_future();
  std::shared_ptr<DetachedCall<std::string>> call;
  bool done_called = false;
  {
    asio::io_context context;
    // A lookup that hangs until the test lets it go, as a name server that does not answer.
    call = DetachedCall<std::string>::start(
        [released, &finished] {
          released.wait();
          finished.set_value();
          return std::string("late");
        },
        asio::make_strand(context), [&done_called] { done_called = true; });
    call->abandon();
  }  // the runtime is gone while the lookup still runs
  release.set_value();
  ASSERT_EQ(work_finished.wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(10ms);  // the thread's last steps after the work
  EXPECT_FALSE(done_called);
  EXPECT_EQ(call->take(), std::nullopt);
}

TEST(LookupAddresses, GivesTheAddressesOrTheResolversText) {
  const auto loopback = lookup_addresses<asio::ip::tcp::endpoint>("127.0.0.1", "4433", SOCK_STREAM);
  ASSERT_TRUE(std::holds_alternative<std::vector<asio::ip::tcp::endpoint>>(loopback));
  const auto& endpoints = std::get<std::vector<asio::ip::tcp::endpoint>>(loopback);
  ASSERT_FALSE(endpoints.empty());
  EXPECT_EQ(endpoints.front(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4433));

  // Refused without asking a name server: a service that is no number and no known name.
  const auto refused = lookup_addresses<asio::ip::tcp::endpoint>("127.0.0.1", "no-such-service", SOCK_STREAM);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_FALSE(std::get<std::string>(refused).empty());
}

}  // namespace
}  // namespace orlenta::core
