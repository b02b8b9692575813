#include "orlenta/runtime/server_message_reaction.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "orlenta/model/decode.hpp"
#include "vembrolix/common/overloaded.hpp"

namespace orlenta::runtime {

namespace {

using vembrolix::common::Overloaded;
using vembrolix::common::log::Level;

}  // namespace

ServerMessageReaction react_to_server_message(std::string_view text, const ServerMessageTexts& texts) {
  ServerMessageReaction reaction;
  auto decoded = model::decode_server_message(text, model::Utf8::known_valid);
  if (auto* failure = std::get_if<model::DecodeError>(&decoded)) {
    reaction.log = LogLine{Level::warn, fmt::format("{}{} - {}", texts.parse_failed, failure->text, text)};
    return reaction;
  }
  std::visit(Overloaded{
                 [&](model::AlertMessage& alert) { reaction.event = event::Row{std::move(alert.row)}; },
                 [&](model::NewsContextMessage& news) {
                   reaction.log = LogLine{Level::debug, std::string(texts.news_received) + news.news.symbol};
                   reaction.event = event::News{std::move(news.news)};
                 },
                 [&](model::StatusMessage& status) {
                   reaction.log =
                       LogLine{Level::debug, fmt::format("{}{}", texts.status_received, status.connected)};
                   if (status.connected) {
                     reaction.event = event::Connected{.by_server = true};
                   } else {
                     reaction.event = event::Disconnected{.by_server = true, .reason = {}};
                   }
                 },
                 [&](model::PingMessage&) {
                   if (!texts.ping_received.empty()) {
                     reaction.log = LogLine{Level::info, std::string(texts.ping_received)};
                   }
                   reaction.reply = texts.pong;
                 },
             },
             std::get<model::ServerMessage>(decoded));
  return reaction;
}

}  // namespace orlenta::runtime
