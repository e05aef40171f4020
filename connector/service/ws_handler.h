#pragma once

#include "service/ws_server.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

// The server's handler for one connection. On the path "/kvbrp" it runs the request task and the
// forwarding task side by side and returns as soon as either has ended, having cancelled the
// other; any other path returns at once. The server closes the connection when it returns.
boost::asio::awaitable<void> wsHandler(std::shared_ptr<WsConnection> websocket, std::string path);
