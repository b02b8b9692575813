#include "orlenta/quic/quic_protocol.hpp"

#include <algorithm>

#include "orlenta/model/utf8.hpp"
#include "vembrolix/common/escape.hpp"

namespace orlenta::quic {

std::string auth_line(const std::optional<std::string>& api_key) {
  using vembrolix::common::Escaping;
  return R"({"action":"auth","api_key":")" + vembrolix::common::escape(api_key.value_or(""), Escaping::json) +
         "\"}\n";
}

std::string without_api_key(std::string_view text, const std::optional<std::string>& api_key) {
  if (!api_key || api_key->empty()) return std::string(text);
  std::string out;
  for (auto at = text.find(*api_key); at != std::string_view::npos; at = text.find(*api_key)) {
    out.append(text.substr(0, at)).append("[api key]");
    text.remove_prefix(at + api_key->size());
  }
  return out.append(text);
}

LineReader::Result LineReader::feed(std::span<const std::uint8_t> bytes) {
  if (done_) return NeedMore{};
  for (const std::uint8_t byte : bytes) {
    if (byte == '\n') {
      done_ = true;
      if (auto error = model::utf8::validation_error(buffer_)) return std::move(*error);
      return Line{std::move(buffer_)};
    }
    buffer_ += static_cast<char>(byte);
    if (buffer_.size() > kMaxResponseLine) {
      done_ = true;
      return Failed{"Response too large"};
    }
  }
  return NeedMore{};
}

AlertStreamReader::Result AlertStreamReader::feed(std::span<const std::uint8_t> bytes,
                                                  std::size_t& consumed) {
  consumed = 0;
  if (header_size_ < sizeof header_) {
    const std::size_t take = std::min(sizeof header_ - header_size_, bytes.size());
    std::copy_n(bytes.begin(), take, header_ + header_size_);
    header_size_ += take;
    consumed += take;
    if (header_size_ < sizeof header_) return NeedMore{};
    const std::uint32_t length = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                                 (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    if (length > kMaxAlertPayload) return TooLarge{length};
    payload_.emplace();
    payload_->reserve(length);
    payload_length_ = length;
  }
  if (!payload_) return NeedMore{};  // already answered TooLarge
  const auto rest = bytes.subspan(consumed);
  const std::size_t take = std::min(payload_length_ - payload_->size(), rest.size());
  // Appended as bytes in one copy: copying the uint8_t elements one by one into chars, into a text
  // zeroed first, was 4 % of the time per alert over QUIC.
  payload_->append(reinterpret_cast<const char*>(rest.data()), take);
  consumed += take;
  if (payload_->size() < payload_length_) return NeedMore{};
  Payload done{std::move(*payload_)};
  payload_.reset();
  return done;
}

runtime::ServerMessageReaction react_to_payload(std::string_view payload) {
  if (auto error = model::utf8::validation_error(payload)) {
    runtime::ServerMessageReaction reaction;
    reaction.log =
        runtime::LogLine{vembrolix::common::log::Level::debug, "QUIC alert: invalid UTF-8: " + error->text};
    return reaction;
  }
  return runtime::react_to_server_message(payload, kServerMessageTexts);
}

}  // namespace orlenta::quic
