#include "channel_book.hpp"

#include <amqp_framing.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vembrolix/common/rabbitmq/rules.hpp"

namespace vembrolix::rabbitmq::detail {

namespace {

std::string text_of(amqp_bytes_t bytes) {
  if (bytes.len == 0) return {};
  return {static_cast<const char*>(bytes.bytes), bytes.len};
}

// A header's value as a FieldValue, when it is of a kind that one holds.
std::optional<FieldValue> field_value_of(const amqp_field_value_t& value) {
  switch (value.kind) {
    case AMQP_FIELD_KIND_I8:
      return std::int64_t{value.value.i8};
    case AMQP_FIELD_KIND_U8:
      return std::int64_t{value.value.u8};
    case AMQP_FIELD_KIND_I16:
      return std::int64_t{value.value.i16};
    case AMQP_FIELD_KIND_U16:
      return std::int64_t{value.value.u16};
    case AMQP_FIELD_KIND_I32:
      return std::int64_t{value.value.i32};
    case AMQP_FIELD_KIND_U32:
      return std::int64_t{value.value.u32};
    case AMQP_FIELD_KIND_I64:
      return std::int64_t{value.value.i64};
    case AMQP_FIELD_KIND_U64:
      if (value.value.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      return static_cast<std::int64_t>(value.value.u64);
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES:
      return text_of(value.value.bytes);
    case AMQP_FIELD_KIND_TIMESTAMP:
      if (value.value.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      return FieldTimestamp{static_cast<std::int64_t>(value.value.u64)};
    default:
      break;
  }
  return std::nullopt;
}

// The headers of a content header frame, as far as a Delivery keeps them.
FieldTable headers_of(const amqp_frame_t& frame) {
  FieldTable headers;
  const auto* properties = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
  if (properties == nullptr || frame.payload.properties.class_id != AMQP_BASIC_CLASS ||
      (properties->_flags & AMQP_BASIC_HEADERS_FLAG) == 0) {
    return headers;
  }
  const amqp_table_t& table = properties->headers;
  for (int i = 0; i < table.num_entries && headers.size() < kMaxDeliveryHeaders; ++i) {
    if (auto value = field_value_of(table.entries[i].value)) {
      headers.emplace_back(text_of(table.entries[i].key), std::move(*value));
    }
  }
  return headers;
}

}  // namespace

void ChannelStatus::close(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (reason_.empty()) reason_ = reason;
  open_.store(false);
}

std::string ChannelStatus::reason() const {
  std::lock_guard lock(mutex_);
  return reason_.empty() ? std::string("channel is not open") : reason_;
}

ChannelBook::ChannelBook(Wire& wire, std::uint16_t channel_max, Clock::duration rpc_timeout)
    : wire_(wire),
      channel_max_(channel_max == 0 ? std::uint16_t{65535} : channel_max),
      rpc_timeout_(rpc_timeout) {}

ChannelBook::Entry* ChannelBook::find(Ticket ticket) {
  auto it = entries_.find(ticket.number);
  if (it == entries_.end() || it->second.generation != ticket.generation) return nullptr;
  return &it->second;
}

const ChannelBook::Entry* ChannelBook::find(Ticket ticket) const {
  auto it = entries_.find(ticket.number);
  if (it == entries_.end() || it->second.generation != ticket.generation) return nullptr;
  return &it->second;
}

std::optional<ChannelBook::Ticket> ChannelBook::open(std::shared_ptr<ChannelStatus> status, Done done,
                                                     Clock::time_point now) {
  // The lowest number that is neither open nor waiting for its close-ok.
  std::uint32_t number = 1;
  for (const auto& [taken, entry] : entries_) {
    if (taken != number) break;
    ++number;
  }
  if (number > channel_max_) return std::nullopt;
  const auto channel = static_cast<std::uint16_t>(number);

  Entry& entry = entries_[channel];
  entry.generation = next_generation_++;
  entry.status = std::move(status);
  entry.calls.push_back(Call{[](Wire& wire, std::uint16_t on) {
                               amqp_channel_open_t open{};
                               open.out_of_band = amqp_empty_bytes;
                               return wire.send_method(on, AMQP_CHANNEL_OPEN_METHOD, &open);
                             },
                             {AMQP_CHANNEL_OPEN_OK_METHOD},
                             std::move(done),
                             nullptr});
  const Ticket ticket{channel, entry.generation};
  send_next(channel, entry, now);
  return ticket;
}

void ChannelBook::call(Ticket ticket, Send send, std::vector<amqp_method_number_t> replies, Done done,
                       Clock::time_point now, std::shared_ptr<DeliveryQueue> consumer) {
  Entry* entry = find(ticket);
  if (entry == nullptr || entry->phase != Phase::open) {
    done(Error{entry != nullptr ? entry->status->reason() : std::string("channel is closed")});
    return;
  }
  entry->calls.push_back(Call{std::move(send), std::move(replies), std::move(done), std::move(consumer)});
  send_next(ticket.number, *entry, now);
}

void ChannelBook::release(Ticket ticket, const std::string& reason) {
  Entry* entry = find(ticket);
  if (entry == nullptr || entry->phase == Phase::closing) return;
  shut(*entry, Error{reason});
  start_close(ticket.number, *entry);
}

bool ChannelBook::is_open(Ticket ticket) const {
  const Entry* entry = find(ticket);
  return entry != nullptr && entry->phase == Phase::open;
}

void ChannelBook::send_next(std::uint16_t number, Entry& entry, Clock::time_point now) {
  if (entry.deadline || entry.calls.empty() || entry.phase == Phase::closing) return;
  entry.deadline = now + rpc_timeout_;
  // A failed send is the connection's death; the wire's owner fails everything then.
  entry.calls.front().send(wire_, number);
}

void ChannelBook::on_frame(const amqp_frame_t& frame, Clock::time_point now) {
  const std::uint16_t number = frame.channel;
  if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    closed_by_broker(number, *static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded));
    return;
  }
  auto it = entries_.find(number);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (entry.phase == Phase::closing) {
    // Everything up to our close's answer is dropped.
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
      entries_.erase(it);
    }
    return;
  }
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD:
      on_method(number, entry, frame.payload.method, now);
      break;
    case AMQP_FRAME_HEADER:
    case AMQP_FRAME_BODY:
      on_content(entry, frame);
      break;
    default:
      break;
  }
}

void ChannelBook::on_method(std::uint16_t number, Entry& entry, const amqp_method_t& method,
                            Clock::time_point now) {
  switch (method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto& deliver = *static_cast<const amqp_basic_deliver_t*>(method.decoded);
      entry.incoming = IncomingDelivery{text_of(deliver.consumer_tag),
                                        Delivery{{},
                                                 deliver.delivery_tag,
                                                 deliver.redelivered != 0,
                                                 text_of(deliver.exchange),
                                                 text_of(deliver.routing_key)},
                                        std::nullopt};
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ended a consumer, for example because its queue was deleted.
      const auto& cancel = *static_cast<const amqp_basic_cancel_t*>(method.decoded);
      const std::string tag = text_of(cancel.consumer_tag);
      if (auto consumer = entry.consumers.find(tag); consumer != entry.consumers.end()) {
        consumer->second->finish(stream::End{});
        entry.consumers.erase(consumer);
      }
      if (cancel.nowait == 0) {
        amqp_basic_cancel_ok_t cancel_ok{};
        cancel_ok.consumer_tag = cancel.consumer_tag;
        wire_.send_method(number, AMQP_BASIC_CANCEL_OK_METHOD, &cancel_ok);
      }
      return;
    }
    default:
      break;
  }
  if (!entry.deadline || entry.calls.empty()) return;
  const auto& replies = entry.calls.front().replies;
  if (std::find(replies.begin(), replies.end(), method.id) == replies.end()) return;
  if (method.id == AMQP_CHANNEL_OPEN_OK_METHOD) {
    entry.phase = Phase::open;
    entry.status->set_open();
  }
  Call answered = std::move(entry.calls.front());
  entry.calls.pop_front();
  entry.deadline.reset();
  if (method.id == AMQP_BASIC_CONSUME_OK_METHOD && answered.consumer) {
    const auto& consume_ok = *static_cast<const amqp_basic_consume_ok_t*>(method.decoded);
    entry.consumers[text_of(consume_ok.consumer_tag)] = answered.consumer;
  }
  answered.done(&method);
  send_next(number, entry, now);
}

void ChannelBook::on_content(Entry& entry, const amqp_frame_t& frame) {
  if (!entry.incoming) return;
  IncomingDelivery& incoming = *entry.incoming;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    const std::uint64_t size = frame.payload.properties.body_size;
    incoming.body_size = size;
    incoming.delivery.headers = headers_of(frame);
    if (size > kMaxDeliveryBody) {
      incoming.delivery.dropped_body_size = size;  // read to its end, never held
    } else {
      incoming.delivery.body.reserve(static_cast<std::size_t>(size));
    }
  } else {
    const amqp_bytes_t& fragment = frame.payload.body_fragment;
    incoming.received += fragment.len;
    if (incoming.delivery.dropped_body_size == 0) {
      incoming.delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
    }
  }
  if (!incoming.body_size || incoming.received < *incoming.body_size) return;
  if (auto consumer = entry.consumers.find(incoming.consumer_tag); consumer != entry.consumers.end()) {
    consumer->second->push(std::move(incoming.delivery));
  }
  entry.incoming.reset();
}

void ChannelBook::shut(Entry& entry, const Error& reason) {
  entry.status->close(reason.text);
  auto calls = std::move(entry.calls);
  entry.calls.clear();
  entry.deadline.reset();
  for (auto& pending : calls) pending.done(reason);
  for (auto& [tag, consumer] : entry.consumers) consumer->finish(reason);
  entry.consumers.clear();
  entry.incoming.reset();
}

void ChannelBook::closed_by_broker(std::uint16_t number, const amqp_channel_close_t& close) {
  amqp_channel_close_ok_t close_ok{};
  wire_.send_method(number, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
  auto it = entries_.find(number);
  if (it == entries_.end()) return;
  shut(it->second,
       Error{broker_error_text("server channel error", close.reply_code, text_of(close.reply_text)),
             reply_error(close.reply_code)});
  entries_.erase(it);
}

void ChannelBook::start_close(std::uint16_t number, Entry& entry) {
  amqp_channel_close_t close{};
  close.reply_code = AMQP_REPLY_SUCCESS;
  close.reply_text = amqp_cstring_bytes("closed by the client");
  wire_.send_method(number, AMQP_CHANNEL_CLOSE_METHOD, &close);
  entry.phase = Phase::closing;
}

void ChannelBook::expire(Clock::time_point now) {
  for (auto& [number, entry] : entries_) {
    if (!entry.deadline || *entry.deadline > now) continue;
    // A late reply could be taken for the answer to a later request: the channel goes.
    shut(entry,
         Error{fmt::format("no reply from the broker within {} ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(rpc_timeout_).count())});
    start_close(number, entry);
  }
}

std::optional<Clock::time_point> ChannelBook::next_deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [number, entry] : entries_) {
    if (entry.deadline && (!earliest || *entry.deadline < *earliest)) earliest = entry.deadline;
  }
  return earliest;
}

void ChannelBook::fail_all(const std::string& reason) {
  auto entries = std::move(entries_);
  entries_.clear();
  for (auto& [number, entry] : entries) shut(entry, Error{reason});
}

}  // namespace vembrolix::rabbitmq::detail
