#include "orlenta/ws/ws_session.hpp"

#include <fmt/format.h>

#include <utility>

#include "vembrolix/common/escape.hpp"
#include "vembrolix/common/overloaded.hpp"

namespace orlenta::ws {

namespace {

using vembrolix::common::Overloaded;
using vembrolix::common::log::Level;

// Close codes by the names WebSocket diagnostics commonly print for them.
std::string close_code_name(std::uint16_t code) {
  switch (code) {
    case 1000:
      return "Normal";
    case 1001:
      return "Away";
    case 1002:
      return "Protocol";
    case 1003:
      return "Unsupported";
    case 1005:
      return "Status";
    case 1006:
      return "Abnormal";
    case 1007:
      return "Invalid";
    case 1008:
      return "Policy";
    case 1009:
      return "Size";
    case 1010:
      return "Extension";
    case 1011:
      return "Error";
    case 1012:
      return "Restart";
    case 1013:
      return "Again";
    case 1015:
      return "Tls";
    default:
      break;
  }
  if (code >= 1004 && code <= 2999) return fmt::format("Reserved({})", code);
  if (code >= 3000 && code <= 3999) return fmt::format("Iana({})", code);
  if (code >= 4000 && code <= 4999) return fmt::format("Library({})", code);
  return fmt::format("Bad({})", code);
}

}  // namespace

std::string redact_api_key(std::string_view url) {
  const auto query_start = url.find('?');
  if (query_start == std::string_view::npos) return std::string(url);
  const auto fragment_start = url.find('#', query_start);
  const auto query_end = fragment_start == std::string_view::npos ? url.size() : fragment_start;
  std::string_view query = url.substr(query_start + 1, query_end - query_start - 1);

  std::string kept;
  bool removed = false;
  bool first = true;
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param.substr(0, param.find('=')) == "api_key") {
      removed = true;
    } else {
      if (!first) kept += '&';
      kept += param;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!removed) return std::string(url);

  std::string out(url.substr(0, query_start));
  if (!first) out.append("?").append(kept);
  out += url.substr(query_end);
  return out;
}

std::string describe_close_frame(const std::optional<CloseFrame>& frame) {
  if (!frame) return "None";
  return fmt::format(
      "Some(CloseFrame {{ code: {}, reason: {} }})", close_code_name(frame->code),
      "\"" + vembrolix::common::escape(frame->reason, vembrolix::common::Escaping::quoted) + "\"");
}

Reaction react_to(Received received) {
  Reaction reaction;
  std::visit(Overloaded{
                 [&](received::Binary&) {
                   reaction.log = runtime::LogLine{Level::debug, "Received binary message (ignored)"};
                 },
                 [&](received::Ping&) {
                   reaction.log = runtime::LogLine{Level::info, "Received WS ping, sending WS pong"};
                 },
                 [&](received::Pong&) {
                   reaction.log = runtime::LogLine{Level::debug, "Received WebSocket pong"};
                 },
                 [&](const received::Close& close) {
                   reaction.log =
                       runtime::LogLine{Level::info, "Alert WS: received Close frame from server: " +
                                                         describe_close_frame(close.frame)};
                   reaction.session_error = "Connection closed by server";
                 },
                 [&](const received::ReadError& failure) {
                   reaction.session_error = "WebSocket receive error: " + failure.text;
                 },
                 [&](received::EndOfStream&) { reaction.session_error = "WebSocket stream ended"; },
             },
             received);
  return reaction;
}

}  // namespace orlenta::ws
