#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "orlenta/model/alert_row.hpp"
#include "orlenta/model/evaluated_alert.hpp"
#include "vembrolix/common/error.hpp"

namespace orlenta::model {

// A decoding failure: the JSON reader's description of what was wrong (and the JSON parser's code,
// when it was the parser that stopped).
using DecodeError = vembrolix::common::Error;

template <typename T>
using DecodeResult = std::variant<T, DecodeError>;

// Whether the decoder must check that the text is UTF-8, or the transport already has (a WebSocket
// text message, a QUIC payload): checking twice costs a pass over every alert.
enum class Utf8 { check, known_valid };

// Decodes one server message (a WebSocket text message or the UTF-8 payload of one QUIC stream).
// The whole text must be one JSON value, followed by nothing but white space.
DecodeResult<ServerMessage> decode_server_message(std::string_view text, Utf8 utf8 = Utf8::check);

// Decodes the body of one broker message.
DecodeResult<EvaluatedAlert> decode_evaluated_alert(std::string_view body);

}  // namespace orlenta::model
