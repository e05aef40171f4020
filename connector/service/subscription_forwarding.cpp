/*
 * Forwards hub items to one connection: the Subscription joins the hub on this coroutine's
 * executor, and each item taken from its queue is checked against the connection's subscription
 * state. Items the connection subscribes to are sent through the connection's send handler.
 */
#include "service/subscription_forwarding.h"

#include "board/connector_state.h"
#include "common/console.h"
#include "common/error_text.h"

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace {

// Only the types "boardList" and "board" can match. A board item matches by its serial number, and
// any other type is dropped.
bool subscribesTo(const ConnectionCtx& ctx, const HubItem& item) {
    if (item.type == "boardList") {
        return ctx.boardListSubscribedTo;
    }
    if (item.type == "board") {
        return ctx.boardsSubscribedTo.contains(item.serialNumber);
    }
    return false;
}

}  // namespace

asio::awaitable<void> subscription_handler(std::shared_ptr<ConnectionCtx> ctx) {
    Subscription subscription(hub, co_await asio::this_coro::executor);
    try {
        for (;;) {
            const HubItemPtr item = co_await subscription.queue().take();
            if (subscribesTo(*ctx, *item)) {
                // Every receiver shares the item's one text.
                co_await ctx->send(std::shared_ptr<const std::string>(item, &item->message));
            }
        }
    } catch (const std::exception& error) {
        say("Error handling subscription: " + errorText(error));
    }
}
