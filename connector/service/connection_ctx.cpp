#include "service/connection_ctx.h"

#include <utility>

ConnectionCtx::ConnectionCtx(SendHandler sendHandler)
    : boardListSubscribedTo(false), boardsSubscribedTo(), sendHandler(std::move(sendHandler)) {}

// Not coroutines: they hand over the connection's own send, one frame fewer for every message.
boost::asio::awaitable<void> ConnectionCtx::send(std::shared_ptr<const std::string> message) {
    return sendHandler(std::move(message));
}

boost::asio::awaitable<void> ConnectionCtx::send(std::string message) {
    return send(std::make_shared<const std::string>(std::move(message)));
}
