#include "service/connection_ctx.h"

#include <utility>

ConnectionCtx::ConnectionCtx(SendHandler sendHandler)
    : boardListSubscribedTo(false), boardsSubscribedTo(), sendHandler(std::move(sendHandler)) {}

boost::asio::awaitable<void> ConnectionCtx::send(std::shared_ptr<const std::string> message) {
    co_await sendHandler(std::move(message));
}

boost::asio::awaitable<void> ConnectionCtx::send(std::string message) {
    co_await send(std::make_shared<const std::string>(std::move(message)));
}
