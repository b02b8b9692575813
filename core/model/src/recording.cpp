#include "orlenta/model/recording.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <iterator>

#include "orlenta/model/date_time.hpp"
#include "orlenta/model/utf8.hpp"

namespace orlenta::model {
namespace {

std::string replace_ill_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Char next = utf8::decode(text);
    if (next.length == 0) {
      utf8::append(out, U'\uFFFD');
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, next.length));
      text.remove_prefix(next.length);
    }
  }
  return out;
}

// The text as a JSON string, escaped by Boost.JSON: measured on the typical 1.3 KB Alert message, two
// escapers of our own (a byte table, eight bytes at a time) made a line cost 1.5 us against 1.15. The
// serializer writes through a buffer on the stack straight onto the line (a text of its own per call
// cost an allocation and one more copy).
void append_json_string(std::string& out, std::string_view text) {
  boost::json::serializer serializer;
  serializer.reset(boost::json::string_view(text.data(), text.size()));
  std::array<char, 4096> buffer;  // written before it is read
  while (!serializer.done()) out += serializer.read(buffer.data(), buffer.size());
}

}  // namespace

void append_recording_line(std::string& out, std::int64_t received_unix_nanos, std::string_view transport,
                           std::string_view message, std::uint64_t refused_size) {
  out += R"({"received":")";
  append_utc_micros(out, received_unix_nanos);
  out += R"(","transport":)";
  append_json_string(out, transport);
  out += R"(,"message":)";
  if (utf8::is_valid(message)) {
    append_json_string(out, message);
  } else {
    append_json_string(out, replace_ill_formed(message));
    out += R"(,"lossy":true)";
  }
  if (refused_size != 0) fmt::format_to(std::back_inserter(out), R"(,"refused_size":{})", refused_size);
  out += "}\n";
}

vembrolix::common::Result<RecordedMessage> parse_recording_line(std::string_view line) {
  using vembrolix::common::Error;
  boost::system::error_code error;
  const boost::json::value value =
      boost::json::parse(boost::json::string_view(line.data(), line.size()), error);
  if (error) return Error{fmt::format("not JSON: {}", error.message()), error};
  const auto* object = value.if_object();
  if (object == nullptr) return Error{"not a JSON object"};
  const auto text_of = [object](std::string_view key) -> const boost::json::string* {
    const boost::json::value* field = object->if_contains(boost::json::string_view(key.data(), key.size()));
    return field != nullptr ? field->if_string() : nullptr;
  };
  const boost::json::string* received = text_of("received");
  const boost::json::string* transport = text_of("transport");
  const boost::json::string* message = text_of("message");
  if (received == nullptr || transport == nullptr || message == nullptr) {
    return Error{R"(missing "received", "transport" or "message")"};
  }
  const auto time = parse_rfc3339(std::string_view(received->data(), received->size()));
  if (!time) return Error{fmt::format("bad time: {}", std::string_view(received->data(), received->size()))};
  if (*transport != "ws" && *transport != "quic" && *transport != "amqp") {
    return Error{"unknown transport (ws, quic or amqp)"};
  }
  std::uint64_t refused_size = 0;
  if (const boost::json::value* refused = object->if_contains("refused_size")) {
    if (const auto* size = refused->if_uint64()) {
      refused_size = *size;
    } else if (const auto* signed_size = refused->if_int64(); signed_size != nullptr && *signed_size >= 0) {
      refused_size = static_cast<std::uint64_t>(*signed_size);
    } else {
      return Error{R"("refused_size" is not a count)"};
    }
  }
  if (message->size() > kMaxRecordedMessage) {
    return Error{fmt::format("message of {} bytes, more than a transport takes ({})", message->size(),
                             kMaxRecordedMessage)};
  }
  return RecordedMessage{.received_unix_nanos = time->unix_nanos,
                         .transport = std::string(transport->data(), transport->size()),
                         .message = std::string(message->data(), message->size()),
                         .refused_size = refused_size};
}

std::optional<ReplaySpeed> parse_replay_speed(std::string_view text) {
  if (text == "max") return ReplaySpeed{.factor = 1, .max = true};
  if (!text.empty() && text.back() == 'x') text.remove_suffix(1);
  double factor = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), factor);
  if (error != std::errc() || end != text.data() + text.size() || !(factor >= ReplaySpeed::kSlowest) ||
      factor > ReplaySpeed::kFastest) {
    return std::nullopt;
  }
  return ReplaySpeed{.factor = factor, .max = false};
}

std::chrono::nanoseconds replay_gap(std::int64_t previous, std::int64_t next, const ReplaySpeed& speed) {
  if (speed.max || next <= previous) return std::chrono::nanoseconds(0);
  // In floating point: the difference of two recorded times may not fit in 64 bits, and the factor
  // is checked on parsing only.
  const double factor = std::clamp(speed.factor, ReplaySpeed::kSlowest, ReplaySpeed::kFastest);
  const double gap = (static_cast<double>(next) - static_cast<double>(previous)) / factor;
  if (!(gap < static_cast<double>(kMaxReplayGap.count()))) return kMaxReplayGap;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(gap));
}

}  // namespace orlenta::model
