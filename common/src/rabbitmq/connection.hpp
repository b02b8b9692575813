#pragma once

// One broker connection and its owner thread. rabbitmq-c is blocking and not thread-safe, so one
// thread per connection alone calls it: it sleeps in poll() on the socket and an eventfd, and wakes
// for requests from the tasks, for the broker's frames, and for request and heartbeat deadlines.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "channel_book.hpp"
#include "vembrolix/common/completion.hpp"
#include "vembrolix/common/rabbitmq/client.hpp"

namespace vembrolix::rabbitmq::detail {

class Engine;

// What the tasks share with the owner thread.
class ConnectionCore {
 public:
  // Work for the owner thread. It gets no engine when the connection is already gone; `failure()`
  // then says why.
  using Task = std::function<void(Engine*)>;

  // A core with its wake-up descriptor, or the system's reason there is none.
  static Result<std::shared_ptr<ConnectionCore>> create();
  explicit ConnectionCore(int wake_fd) : wake_fd_(wake_fd) {}
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  bool connected() const noexcept { return connected_.load(); }
  std::string failure() const;
  // Queues the task, or returns false when the owner thread has ended.
  bool submit(Task task);
  // Stops the owner thread: a connection being made fails, a live one closes.
  void request_stop();
  // Waits (at most `limit`) until the owner thread has let go of everything; at once when called on
  // the owner thread itself.
  void wait_finished(std::chrono::milliseconds limit);

  // Bytes of published bodies not yet written to the socket.
  std::atomic<std::size_t> publish_backlog{0};
  // Set by the first publish: such a connection's close waits longer for the broker's close-ok,
  // which comes only once the broker has taken every message published before it.
  std::atomic<bool> has_published{false};
  // How long a close waits for the close-ok; the owner thread's end is awaited that long and a bit.
  static constexpr std::chrono::milliseconds kCloseWait{500};
  static constexpr std::chrono::milliseconds kPublisherCloseWait{10000};
  std::chrono::milliseconds close_wait() const {
    return has_published.load() ? kPublisherCloseWait : kCloseWait;
  }

 private:
  friend class Engine;
  void set_connected() { connected_.store(true); }
  void set_failed(const std::string& reason);
  // The owner thread is done: later submits fail; queued tasks run without an engine.
  void finish();
  std::vector<Task> take_tasks();
  bool stop_requested() const noexcept { return stop_.load(); }
  // The socket that a stop shuts down while the handshake blocks on it (-1: none). False when the
  // stop has come already.
  bool set_interruptible_socket(int fd);

  int wake_fd_ = -1;
  int interruptible_socket_ = -1;  // guarded by mutex_
  std::thread::id owner_;
  std::condition_variable finished_signal_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string failure_;
  bool finished_ = false;  // no more submits
  bool let_go_ = false;    // and the refused tasks' completions have been handed over too
  std::vector<Task> tasks_;
};

struct ConnectSettings {
  std::string url;
  ClientTimeouts timeouts;
  std::string ca_file;  // SSL_CERT_FILE, read by the caller; empty: the system's CA certificates
};

// A live (or once live) connection; the owner thread stops when the last holder lets go. Channels
// hold their connection.
class Connection {
 public:
  // Connects on a new owner thread. The failure text is the client's own.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(ConnectSettings settings);

  explicit Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The handshake is complete and the connection is neither closing nor closed.
  bool is_connected() const noexcept { return core_->connected(); }
  // Opens a new channel on this connection.
  static boost::asio::awaitable<Result<Channel>> open_channel(std::shared_ptr<Connection> connection);

  ConnectionCore& core() { return *core_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
};

// The holders' side of one open channel; the last holder's departure closes it on the broker.
class ChannelState {
 public:
  ChannelState(std::shared_ptr<Connection> connection, ChannelBook::Ticket ticket,
               std::shared_ptr<ChannelStatus> status)
      : connection_(std::move(connection)), ticket_(ticket), status_(std::move(status)) {}
  ~ChannelState();
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  bool is_connected() const { return status_->open() && connection_->is_connected(); }
  std::uint16_t number() const { return ticket_.number; }
  ChannelBook::Ticket ticket() const { return ticket_; }
  ConnectionCore& core() { return connection_->core(); }

  // A request that the broker answers with one of `replies`.
  void call(ChannelBook::Send send, std::vector<amqp_method_number_t> replies, const ChannelBook::Done& done,
            std::shared_ptr<DeliveryQueue> consumer = nullptr);
  // Work for the owner thread on this channel; `fail` runs instead when the channel or connection is
  // known to be gone.
  void run(std::function<void(Engine&)> work, const std::function<void(const std::string&)>& fail);
  // A request on the channel was cancelled: its reply may still come and must not be taken for the
  // answer to a later request, so the channel is closed (at once for its holders, then on the broker).
  void abandon(const std::string& reason);
  std::string reason_not_open() const;

 private:
  std::shared_ptr<Connection> connection_;
  ChannelBook::Ticket ticket_;
  std::shared_ptr<ChannelStatus> status_;
};

// The owner thread's side: the rabbitmq-c connection and the channel book.
class Engine : private Wire {
 public:
  ChannelBook& book() { return *book_; }
  Clock::time_point now() const { return Clock::now(); }
  // Writes one message; a failure kills the connection.
  void publish(ChannelBook::Ticket ticket, const std::string& exchange, const std::string& routing_key,
               const std::string& body);
  // Acknowledgements go out only while their channel is open: the broker requeues the rest.
  void ack(ChannelBook::Ticket ticket, std::uint64_t delivery_tag, bool multiple);
  void nack(ChannelBook::Ticket ticket, std::uint64_t delivery_tag, bool requeue);

  // The thread's body: connects, reports through `connected`, then serves until stopped or dead.
  static void run(const std::shared_ptr<ConnectionCore>& core, const ConnectSettings& settings,
                  const common::CompletionPtr<Result<Ok>>& connected);

 private:
  explicit Engine(std::shared_ptr<ConnectionCore> core);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<Ok> connect(const ConnectSettings& settings);
  void serve();
  void run_tasks();
  // Reads every frame that is complete, buffered or readable without waiting.
  void read_available();
  void dispatch(const amqp_frame_t& frame);
  void keep_heartbeats(Clock::time_point now);
  int wait_for_events(Clock::time_point now);
  void die(const std::string& reason);
  // Records a failed library call; the connection dies once the current step is over.
  void note_failure(int status);
  // Dies of a failure noted during the last step, if any.
  void settle();
  int send_method(std::uint16_t channel, amqp_method_number_t method, void* decoded) override;
  void close_gracefully();

  std::shared_ptr<ConnectionCore> core_;
  amqp_connection_state_t state_ = nullptr;
  std::unique_ptr<ChannelBook> book_;
  ClientTimeouts timeouts_;
  Clock::duration heartbeat_{};
  Clock::time_point last_received_;
  Clock::time_point last_sent_;
  bool dead_ = false;
  std::optional<std::string> pending_failure_;
};

}  // namespace vembrolix::rabbitmq::detail
