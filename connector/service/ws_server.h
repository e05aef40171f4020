#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "service/ws_settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The local WebSocket server (RFC 6455 with permessage-deflate) on Boost.Beast, with the
// connection settings the protocol relies on: keep-alive pings every 20 s with a 20 s time-out
// (close 1011), 10 s closing and handshake time-outs, incoming messages of at most 1 MiB (close
// 1009) that arrive within 20 s of reading (close 1008), at most 32 received messages and 4 MiB of
// them waiting, a send waiting while more than 64 KiB are queued, plain-text answers to failed
// handshakes (400, 426, 500), close 1000 when the handler returns.

struct WsMessage {
    std::string data;
    bool binary = false;
};

// One accepted connection, shared by the handler's tasks.
class WsConnection {
public:
    virtual ~WsConnection() = default;

    // The next received message in order of arrival; nothing once the peer has closed normally
    // (close code 1000 or 1001), and nothing once the handler has returned (the server is then
    // closing). Any other end of the connection throws, after the messages received before it.
    virtual boost::asio::awaitable<std::optional<WsMessage>> receive() = 0;

    // Hands the whole text message to the connection's output and completes once the output is
    // at or below its limit. Messages of all senders on a connection go out whole, in call order.
    // Throws when the connection is closing or closed.
    virtual boost::asio::awaitable<void> send(std::shared_ptr<const std::string> text) = 0;
};

// Called once per connection whose opening handshake succeeded, with the request target exactly
// as the client sent it. When the handler returns, the server closes the connection with 1000.
using WsHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<WsConnection> websocket, std::string path)>;

class WsServer {
public:
    // `host` is a numeric address. The executor must run on one thread: connections share
    // their state with the handler's tasks without locks. `settings` stay at their defaults
    // except in tests.
    WsServer(const boost::asio::any_io_executor& executor, std::string host, std::uint16_t port, WsHandler handler,
             WsSettings settings = {});
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Binds and listens (throws boost::system::system_error when it cannot, e.g. the port is
    // taken) and returns; connections are then accepted on the executor for as long as the
    // server lives. Connections already open outlive the server.
    boost::asio::awaitable<void> start();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
