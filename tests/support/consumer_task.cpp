/*
 * Runs a consumer coroutine on two background threads while the test thread watches it from
 * outside. The coroutine gets the sending half of an event channel and a shutdown subscription;
 * the test polls the receiving half, and a promise carries the coroutine's return or exception to
 * wait_finished. Teardown sets the shutdown signal, gives the coroutine time to end, and then
 * stops the io_context and joins the threads.
 */
#include "consumer_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace orlenta::testing {

namespace asio = boost::asio;

ConsumerTask::ConsumerTask(runtime::ConsumerRun body) : body_(std::move(body)) {
  auto [sender, receiver] = runtime::EventChannel::create();
  receiver_.emplace(std::move(receiver));
  finished_future_ = finished_.get_future();
  // Nothing runs yet: the coroutine waits for the threads started below, when the members it uses
  // are ready.
  asio::co_spawn(asio::make_strand(io_), body_(std::move(sender), signal_.subscribe()),
                 [this](const std::exception_ptr& failure) {
                   if (failure) {
                     finished_.set_exception(failure);
                   } else {
                     finished_.set_value();
                   }
                 });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

ConsumerTask::~ConsumerTask() {
  signal_.set();
  // wait_finished may have used up the future with get(), and waiting on one without a state is
  // undefined.
  if (finished_future_.valid()) finished_future_.wait_for(kPatience);
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

std::optional<runtime::ConsumerEvent> ConsumerTask::next_event(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto received = receiver_->try_receive();
    if (auto* event = std::get_if<runtime::ConsumerEvent>(&received)) return std::move(*event);
    if (std::holds_alternative<runtime::EventReceiver::Closed>(received)) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<runtime::ConsumerEvent> ConsumerTask::drain() {
  std::vector<runtime::ConsumerEvent> events;
  for (;;) {
    auto received = receiver_->try_receive();
    auto* event = std::get_if<runtime::ConsumerEvent>(&received);
    if (event == nullptr) return events;
    events.push_back(std::move(*event));
  }
}

bool ConsumerTask::wait_finished(std::chrono::milliseconds timeout) {
  if (finished_future_.wait_for(timeout) != std::future_status::ready) return false;
  finished_future_.get();  // rethrows what escaped the consumer, if anything did
  return true;
}

}  // namespace orlenta::testing
