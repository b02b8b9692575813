#include "connection.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "vembrolix/common/rabbitmq/rules.hpp"

namespace vembrolix::rabbitmq::detail {

namespace asio = boost::asio;

namespace {

std::string text_of(amqp_bytes_t bytes) {
  if (bytes.len == 0) return {};
  return {static_cast<const char*>(bytes.bytes), bytes.len};
}

timeval to_timeval(std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return value;
}

// A failed handshake or login: the broker's refusal with its reply code, or the library's error.
Error reply_failure(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return Error{amqp_error_string2(reply.library_error)};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto& close = *static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return Error{
            broker_error_text("server connection error", close.reply_code, text_of(close.reply_text)),
            reply_error(close.reply_code)};
      }
      return Error{fmt::format("unexpected method {} from the broker", amqp_method_name(reply.reply.id))};
    default:
      return Error{"no reply from the broker"};
  }
}

Error cancelled() {
  return Error{std::string(kCancelledText), Errc::cancelled};
}

// OpenSSL's own words for the last failure on this thread, if it has any.
std::string tls_failure_detail() {
  std::string detail;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    detail = text.data();
  }
  return detail;
}

}  // namespace

// ---- ConnectionCore ----

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::create() {
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const std::error_code failure(errno, std::system_category());
    return Error{"could not set up the connection: eventfd: " + failure.message(), failure};
  }
  return std::make_shared<ConnectionCore>(wake_fd);
}

ConnectionCore::~ConnectionCore() {
  ::close(wake_fd_);
}

std::string ConnectionCore::failure() const {
  std::lock_guard lock(mutex_);
  return failure_.empty() ? std::string("connection closed") : failure_;
}

void ConnectionCore::set_failed(const std::string& reason) {
  std::lock_guard lock(mutex_);
  connected_.store(false);
  if (failure_.empty()) failure_ = reason;
}

bool ConnectionCore::submit(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    wake = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  }
  return true;
}

bool ConnectionCore::set_interruptible_socket(int fd) {
  std::lock_guard lock(mutex_);
  interruptible_socket_ = fd;
  return !stop_.load();
}

void ConnectionCore::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
    if (interruptible_socket_ >= 0) ::shutdown(interruptible_socket_, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

std::vector<ConnectionCore::Task> ConnectionCore::take_tasks() {
  std::lock_guard lock(mutex_);
  return std::exchange(tasks_, {});
}

void ConnectionCore::finish() {
  std::vector<Task> left;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    connected_.store(false);
    left = std::exchange(tasks_, {});
  }
  for (auto& task : left) task(nullptr);
  {
    std::lock_guard lock(mutex_);
    let_go_ = true;
  }
  finished_signal_.notify_all();
}

void ConnectionCore::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (std::this_thread::get_id() == owner_) return;
  finished_signal_.wait_for(lock, limit, [this] { return let_go_; });
}

// ---- Connection ----

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(ConnectSettings settings) {
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr) settings.ca_file = ca_file;
  auto created = ConnectionCore::create();
  if (auto* failure = std::get_if<Error>(&created)) co_return std::move(*failure);
  std::shared_ptr<ConnectionCore> core = std::get<std::shared_ptr<ConnectionCore>>(std::move(created));
  bool started = false;
  auto start = [&](const common::CompletionPtr<Result<Ok>>& connected) {
    // The standard library reports a thread it cannot start only by throwing: caught here, at its
    // boundary, as the failure it is.
    try {
      std::thread(&Engine::run, core, std::move(settings), connected).detach();
      started = true;
    } catch (const std::system_error& error) {
      connected->complete(
          Error{fmt::format("could not start the connection's thread: {}", error.what()), error.code()});
    }
  };
  // A cancelled connect stops the owner thread, which then ends by itself without touching this
  // context again (the cancellation has completed the wait in its place).
  const common::OnCancel<Result<Ok>> on_cancel{cancelled(), [core] { core->request_stop(); }};
  auto result = co_await common::await_completion<Result<Ok>>(start, on_cancel);
  if (auto* failure = std::get_if<Error>(&result)) {
    // The owner thread may still be inside the hand-over (Asio's post touches the context after
    // queueing the resumption); a program that ends on this failure must not tear the context down
    // under it. It finishes right after, so this wait is short.
    if (started && failure->code != Errc::cancelled) core->wait_finished(std::chrono::seconds(1));
    co_return std::move(*failure);
  }
  co_return std::make_shared<Connection>(std::move(core));
}

Connection::~Connection() {
  core_->request_stop();
  // A stopping owner thread closes within its close wait; waiting for it lets a process that drops
  // its pool end without a thread still inside the client library.
  core_->wait_finished(core_->close_wait() + std::chrono::milliseconds(500));
}

asio::awaitable<Result<Channel>> Connection::open_channel(std::shared_ptr<Connection> connection) {
  auto status = std::make_shared<ChannelStatus>();
  auto start = [&](const common::CompletionPtr<Result<ChannelBook::Ticket>>& done) {
    ConnectionCore* core = &connection->core();
    const bool queued = core->submit([done, status, core](Engine* engine) {
      if (engine == nullptr) {
        done->complete(Error{core->failure()});
        return;
      }
      // The reply comes after `open` has returned, so the ticket is known by then.
      auto ticket = std::make_shared<ChannelBook::Ticket>();
      const auto opened = engine->book().open(
          status,
          [done, ticket, core](const ChannelBook::Outcome& outcome) {
            if (const auto* failure = std::get_if<Error>(&outcome)) {
              done->complete(*failure);
            } else if (!done->complete(*ticket)) {
              // Nobody waits for this channel any longer (the opening was cancelled): it goes.
              core->submit([opened = *ticket](Engine* owner) {
                if (owner != nullptr) owner->book().release(opened);
              });
            }
          },
          engine->now());
      if (!opened) {
        done->complete(Error{"every channel number of the connection is in use"});
        return;
      }
      *ticket = *opened;
    });
    if (!queued) done->complete(Error{core->failure()});
  };
  const common::OnCancel<Result<ChannelBook::Ticket>> on_cancel{cancelled()};
  auto opened = co_await common::await_completion<Result<ChannelBook::Ticket>>(start, on_cancel);
  if (auto* failure = std::get_if<Error>(&opened)) co_return std::move(*failure);
  co_return Channel(
      std::make_shared<ChannelState>(connection, std::get<ChannelBook::Ticket>(opened), std::move(status)));
}

// ---- ChannelState ----

ChannelState::~ChannelState() {
  core().submit([ticket = ticket_](Engine* engine) {
    if (engine != nullptr) engine->book().release(ticket);
  });
}

std::string ChannelState::reason_not_open() const {
  if (!connection_->is_connected()) return connection_->core().failure();
  return status_->reason();
}

void ChannelState::call(ChannelBook::Send send, std::vector<amqp_method_number_t> replies,
                        const ChannelBook::Done& done, std::shared_ptr<DeliveryQueue> consumer) {
  if (!is_connected()) {
    done(Error{reason_not_open()});
    return;
  }
  ConnectionCore* core = &this->core();
  const bool queued = core->submit([ticket = ticket_, send = std::move(send), replies = std::move(replies),
                                    done, core, consumer = std::move(consumer)](Engine* engine) {
    if (engine == nullptr) {
      done(Error{core->failure()});
      return;
    }
    engine->book().call(ticket, send, replies, done, engine->now(), consumer);
  });
  if (!queued) done(Error{core->failure()});
}

void ChannelState::abandon(const std::string& reason) {
  status_->close(reason);
  core().submit([ticket = ticket_, reason](Engine* engine) {
    if (engine != nullptr) engine->book().release(ticket, reason);
  });
}

void ChannelState::run(std::function<void(Engine&)> work,
                       const std::function<void(const std::string&)>& fail) {
  if (!is_connected()) {
    fail(reason_not_open());
    return;
  }
  if (!core().submit([work = std::move(work)](Engine* engine) {
        if (engine != nullptr) work(*engine);
      })) {
    fail(core().failure());
  }
}

// ---- Engine ----

Engine::Engine(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

Engine::~Engine() {
  if (state_ != nullptr) amqp_destroy_connection(state_);
}

void Engine::run(const std::shared_ptr<ConnectionCore>& core, const ConnectSettings& settings,
                 const common::CompletionPtr<Result<Ok>>& connected) {
  {
    std::lock_guard lock(core->mutex_);
    core->owner_ = std::this_thread::get_id();
  }
  std::optional<Error> failure;
  {
    Engine engine(core);
    auto result = engine.connect(settings);
    if (auto* failed = std::get_if<Error>(&result)) {
      failure = std::move(*failed);
    } else {
      core->set_connected();
      connected->complete(Ok{});
      engine.serve();
    }
  }
  // Everything this thread holds goes before anyone learns that it is done, OpenSSL's per-thread
  // state included (it would otherwise go only when the thread ends).
  OPENSSL_thread_stop();
  if (failure) {
    core->set_failed(failure->text);
    connected->complete(std::move(*failure));
  }
  // Last, after the failure's hand-over has left the awaiting context: see Connection::open.
  core->finish();
}

Result<Ok> Engine::connect(const ConnectSettings& settings) {
  timeouts_ = settings.timeouts;
  // amqp_parse_url writes into its buffer and points the parts into it.
  std::vector<char> url(settings.url.begin(), settings.url.end());
  url.push_back('\0');
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) {
    return Error{"invalid AMQP URL: expected amqp:// or amqps://[user[:password]@]host[:port][/vhost]"};
  }
  // An empty path means the default virtual host, as most clients read it.
  const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;

  state_ = amqp_new_connection();
  if (state_ == nullptr) return Error{"out of memory", std::make_error_code(std::errc::not_enough_memory)};
  amqp_socket_t* socket = info.ssl != 0 ? amqp_ssl_socket_new(state_) : amqp_tcp_socket_new(state_);
  if (socket == nullptr) return Error{"could not create the socket"};
  if (info.ssl != 0) {
    // The broker must prove its name with a certificate from a trusted authority: the ones in
    // SSL_CERT_FILE when it is set, the system's otherwise.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    if (!settings.ca_file.empty()) {
      if (amqp_ssl_socket_set_cacert(socket, settings.ca_file.c_str()) != AMQP_STATUS_OK) {
        return Error{
            fmt::format("could not load the CA certificates of SSL_CERT_FILE ({})", settings.ca_file)};
      }
    } else {
      auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
      if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
        return Error{"could not load the system's CA certificates"};
      }
    }
  }

  timeval connect_limit = to_timeval(timeouts_.connect);
  if (info.ssl != 0) ERR_clear_error();
  errno = 0;
  const int opened = amqp_socket_open_noblock(socket, info.host, info.port, &connect_limit);
  if (opened != AMQP_STATUS_OK) {
    std::string detail = amqp_error_string2(opened);
    std::error_code code = Errc::failed;
    const int error = errno;
    // The library leaves errno at EINPROGRESS when the connection attempt itself was refused: that
    // would name the wrong cause.
    if (opened == AMQP_STATUS_SOCKET_ERROR && error != 0 && error != EINPROGRESS) {
      code = std::error_code(error, std::system_category());
      detail += fmt::format(" ({})", code.message());
    }
    if (info.ssl != 0) {
      if (const std::string tls = tls_failure_detail(); !tls.empty()) detail += fmt::format(" ({})", tls);
    }
    return Error{fmt::format("could not connect to {}:{}: {}", info.host, info.port, detail), code};
  }

  // A stop during the handshake (a quit while the broker does not answer) shuts the socket down, which
  // ends the library's wait at once.
  if (!core_->set_interruptible_socket(amqp_get_sockfd(state_))) return cancelled();
  timeval handshake_limit = to_timeval(timeouts_.handshake);
  amqp_set_handshake_timeout(state_, &handshake_limit);
  // Ask the broker to tell us when it cancels a consumer (for example when its queue is deleted).
  std::array<amqp_table_entry_t, 1> capability{};
  capability[0].key = amqp_cstring_bytes("consumer_cancel_notify");
  capability[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability[0].value.value.boolean = 1;
  std::array<amqp_table_entry_t, 1> property{};
  property[0].key = amqp_cstring_bytes("capabilities");
  property[0].value.kind = AMQP_FIELD_KIND_TABLE;
  property[0].value.value.table = amqp_table_t{static_cast<int>(capability.size()), capability.data()};
  const amqp_table_t properties{static_cast<int>(property.size()), property.data()};
  const auto heartbeat_seconds = static_cast<int>(timeouts_.heartbeat.count());
  const amqp_rpc_reply_t login =
      amqp_login_with_properties(state_, vhost, 0, AMQP_DEFAULT_FRAME_SIZE, heartbeat_seconds, &properties,
                                 AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  core_->set_interruptible_socket(-1);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    return core_->stop_requested() ? cancelled() : reply_failure(login);
  }

  Wire& wire = *this;
  book_ = std::make_unique<ChannelBook>(wire, static_cast<std::uint16_t>(amqp_get_channel_max(state_)),
                                        timeouts_.rpc);
  heartbeat_ = std::chrono::seconds(amqp_get_heartbeat(state_));
  last_received_ = last_sent_ = Clock::now();
  return Ok{};
}

void Engine::serve() {
  while (!dead_) {
    run_tasks();
    if (dead_ || core_->stop_requested()) break;
    read_available();
    if (dead_) break;
    const auto now = Clock::now();
    book_->expire(now);
    settle();
    keep_heartbeats(now);
    if (dead_) break;
    wait_for_events(now);
  }
  if (!dead_) {
    // Work queued before the stop (publishes above all) goes out before the close: a publisher
    // that drops its connection right after its last publish must not lose what it handed over.
    run_tasks();
  }
  if (!dead_) {
    book_->fail_all("connection closed by the client");
    core_->set_failed("connection closed by the client");
    close_gracefully();
  }
}

void Engine::run_tasks() {
  auto tasks = core_->take_tasks();
  for (auto& task : tasks) {
    task(dead_ ? nullptr : this);
    settle();
  }
}

void Engine::read_available() {
  // Bytes that a send pulled in are a sign of life too, heartbeats among them (see wait_for_events).
  if (amqp_data_in_buffer(state_) != 0) last_received_ = Clock::now();
  for (;;) {
    amqp_frame_t frame{};
    timeval no_wait{};
    const int status = amqp_simple_wait_frame_noblock(state_, &frame, &no_wait);
    if (status == AMQP_STATUS_TIMEOUT) break;  // nothing more without waiting
    if (status != AMQP_STATUS_OK) {
      note_failure(status);
      settle();
      return;
    }
    last_received_ = Clock::now();
    dispatch(frame);
    settle();
    if (dead_) return;
    amqp_maybe_release_buffers_on_channel(state_, frame.channel);
  }
  amqp_maybe_release_buffers(state_);
}

void Engine::dispatch(const amqp_frame_t& frame) {
  if (frame.channel != 0) {
    book_->on_frame(frame, Clock::now());
    return;
  }
  if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto& close = *static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
    const std::string reason =
        broker_error_text("server connection error", close.reply_code, text_of(close.reply_text));
    amqp_connection_close_ok_t close_ok{};
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
    die(reason);
  }
  // connection.blocked and unblocked need no answer.
}

void Engine::keep_heartbeats(Clock::time_point now) {
  if (heartbeat_ == Clock::duration::zero()) return;
  if (now - last_received_ > 2 * heartbeat_) {
    die(amqp_error_string2(AMQP_STATUS_HEARTBEAT_TIMEOUT));
    return;
  }
  if (now - last_sent_ >= heartbeat_ / 2) {
    amqp_frame_t heartbeat{};
    heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
    heartbeat.channel = 0;
    last_sent_ = now;
    note_failure(amqp_send_frame(state_, &heartbeat));
    settle();
  }
}

int Engine::wait_for_events(Clock::time_point now) {
  // A send may have pulled frames in while it waited for the socket: those are read first, since
  // poll() would not report them.
  if (amqp_frames_enqueued(state_) != 0 || amqp_data_in_buffer(state_) != 0) return 0;
  std::optional<Clock::time_point> wake_at = book_->next_deadline();
  if (heartbeat_ != Clock::duration::zero()) {
    for (const auto due : {last_sent_ + heartbeat_ / 2, last_received_ + 2 * heartbeat_}) {
      if (!wake_at || due < *wake_at) wake_at = due;
    }
  }
  int timeout_ms = -1;
  if (wake_at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
    timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 24LL * 3600 * 1000));
  }
  std::array<pollfd, 2> fds{};
  fds[0].fd = amqp_get_sockfd(state_);
  fds[0].events = POLLIN;
  fds[1].fd = core_->wake_fd_;
  fds[1].events = POLLIN;
  const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
  if (ready < 0) {
    if (errno != EINTR) die(fmt::format("poll failed: {}", std::system_category().message(errno)));
    return ready;
  }
  // rabbitmq-c swallows the broker's heartbeat frames, so a connection that carries nothing else
  // would look silent: anything readable counts as a sign of life (a closed socket fails the read).
  if ((fds[0].revents & POLLIN) != 0) last_received_ = Clock::now();
  if (fds[1].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(core_->wake_fd_, &count, sizeof count);
  }
  return ready;
}

void Engine::die(const std::string& reason) {
  if (dead_) return;
  dead_ = true;
  core_->set_failed(reason);
  if (book_) book_->fail_all(reason);
}

void Engine::note_failure(int status) {
  // Not dying on the spot: the failing call may come from inside the channel book.
  if (status != AMQP_STATUS_OK && !pending_failure_) pending_failure_ = amqp_error_string2(status);
}

void Engine::settle() {
  if (pending_failure_ && !dead_) die(*pending_failure_);
}

int Engine::send_method(std::uint16_t channel, amqp_method_number_t method, void* decoded) {
  const int status = amqp_send_method(state_, channel, method, decoded);
  last_sent_ = Clock::now();
  note_failure(status);
  return status;
}

void Engine::publish(ChannelBook::Ticket ticket, const std::string& exchange, const std::string& routing_key,
                     const std::string& body) {
  if (!book_->is_open(ticket)) return;
  const amqp_bytes_t payload{body.size(), const_cast<char*>(body.data())};
  const int status = amqp_basic_publish(state_, ticket.number, amqp_cstring_bytes(exchange.c_str()),
                                        amqp_cstring_bytes(routing_key.c_str()), 0, 0, nullptr, payload);
  last_sent_ = Clock::now();
  note_failure(status);
}

void Engine::ack(ChannelBook::Ticket ticket, std::uint64_t delivery_tag, bool multiple) {
  if (!book_->is_open(ticket)) return;
  note_failure(amqp_basic_ack(state_, ticket.number, delivery_tag, multiple ? 1 : 0));
  last_sent_ = Clock::now();
}

void Engine::nack(ChannelBook::Ticket ticket, std::uint64_t delivery_tag, bool requeue) {
  if (!book_->is_open(ticket)) return;
  note_failure(amqp_basic_nack(state_, ticket.number, delivery_tag, 0, requeue ? 1 : 0));
  last_sent_ = Clock::now();
}

void Engine::close_gracefully() {
  // A short wait for the broker's close-ok: a quit must not hang on a broker that does not answer. A
  // publisher waits longer: the close-ok is what says the broker has taken every message.
  timeval limit = to_timeval(core_->close_wait());
  amqp_set_rpc_timeout(state_, &limit);
  amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
}

}  // namespace vembrolix::rabbitmq::detail
