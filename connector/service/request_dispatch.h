#pragma once

#include "service/connection_ctx.h"
#include "service/ws_server.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

// The client-to-connector half of the "KVBRP" protocol: one request task per connection takes the
// client's messages in order and hands each to the dispatcher.

// The request task. Returns when the client's messages end; a failed receive ends it with that
// error, unprinted. A failed request prints its error line and the message, and the task goes on.
boost::asio::awaitable<void> consumer_handler(std::shared_ptr<WsConnection> websocket,
                                              std::shared_ptr<ConnectionCtx> ctx);

// Carries out one request given as JSON text (UTF-8). Every error propagates to the caller; what
// was done before it stays done. The text and its parsed value are freed before any reply is
// sent, since a send waits while the client does not read.
boost::asio::awaitable<void> consumer(std::string message, ConnectionCtx& ctx);

// The entry in a board's Leds of the square corner (x, y), x and y from 0 to 8.
constexpr int ledIndex(int x, int y) { return (8 - x) * 9 + (8 - y); }

// The received message as the error line prints it: decoded as UTF-8 with each ill-formed
// sequence replaced by U+FFFD, control characters escaped and the whole cut to a bounded length
// (consoleEcho).
std::string printableMessage(const WsMessage& message);
