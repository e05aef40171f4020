#pragma once

#include "service/connection_ctx.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

// The forwarding task of one connection: takes every hub item in publishing order and sends the
// message of those the connection subscribes to. Ends at its first error, a cancellation
// included, printing one line, and leaves the hub before it ends.
boost::asio::awaitable<void> subscription_handler(std::shared_ptr<ConnectionCtx> ctx);
