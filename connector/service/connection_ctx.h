#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>

// Starts sending one text message on a connection; the returned awaitable completes once the
// text is in the connection's output and the output is back under its limit.
using SendHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<const std::string> message)>;

// The state of one client connection, shared by its request task and its forwarding task.
class ConnectionCtx {
public:
    explicit ConnectionCtx(SendHandler sendHandler);

    // Sends one complete message text unchanged; a failed send throws to the caller.
    boost::asio::awaitable<void> send(std::shared_ptr<const std::string> message);
    boost::asio::awaitable<void> send(std::string message);

    bool boardListSubscribedTo;
    // The serial numbers subscribed to, each of a board in `bl`; unsubscribing removes one.
    std::set<std::string> boardsSubscribedTo;
    const SendHandler sendHandler;
};
