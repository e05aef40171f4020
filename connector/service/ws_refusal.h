#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "service/ws_handshake.h"

#include <chrono>
#include <string>

// The plain-text answers to a failed opening handshake. Each carries Date, Server,
// Content-Length, Content-Type text/plain and Connection close; the TCP connection is closed
// after it.

using WsRefusalResponse = boost::beast::http::response<boost::beast::http::string_body>;

// 400 with the reason, or 426 with the reason, the browser sentence and Upgrade: websocket.
WsRefusalResponse refusalResponse(const HandshakeRefusal& refusal, std::chrono::system_clock::time_point now);

// 500, for a failure of the server itself during the handshake.
WsRefusalResponse serverErrorResponse(std::chrono::system_clock::time_point now);

// The IMF-fixdate form of HTTP dates, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point time);
