#pragma once

// A one-shot wake-up for a coroutine on a strand, for waits that are not on a socket (a name lookup,
// a shutdown). fire() and wait() run on the same strand; a fire before the wait is kept.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orlenta::core {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  void fire() {
    fired_ = true;
    timer_.cancel();
  }

  boost::asio::awaitable<void> wait() {
    if (!fired_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return;
  }

 private:
  boost::asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace orlenta::core
