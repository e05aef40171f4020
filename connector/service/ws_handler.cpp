#include "service/ws_handler.h"

#include "common/console.h"
#include "common/error_text.h"
#include "common/task.h"
#include "common/wake_up.h"
#include "service/connection_ctx.h"
#include "service/request_dispatch.h"
#include "service/subscription_forwarding.h"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

namespace asio = boost::asio;

namespace {

SendHandler sendHandlerFor(std::shared_ptr<WsConnection> websocket) {
    return [websocket = std::move(websocket)](std::shared_ptr<const std::string> message) {
        return websocket->send(std::move(message));
    };
}

void cancelUnfinished(const TaskHandle& task) {
    if (!task.done()) {
        task.cancel();
    }
}

}  // namespace

asio::awaitable<void> wsHandler(std::shared_ptr<WsConnection> websocket, std::string path) {
    try {
        // The tasks own the connection and its state between them; whichever ends last frees them.
        auto ctx = std::make_shared<ConnectionCtx>(sendHandlerFor(websocket));
        if (path != "/kvbrp") {
            co_return;
        }
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        // Shared with the tasks' end callbacks, which run after the handler has returned for the
        // task it cancelled.
        auto taskEnded = std::make_shared<WakeUp>(executor);
        const auto onEnd = [taskEnded](const std::exception_ptr&) { taskEnded->notify(); };
        const TaskHandle consumer_task = TaskHandle::spawn(executor, consumer_handler(websocket, ctx), onEnd);
        const TaskHandle subscription_task = TaskHandle::spawn(executor, subscription_handler(ctx), onEnd);
        std::exception_ptr waitError;
        try {
            while (!consumer_task.done() && !subscription_task.done()) {
                co_await taskEnded->wait();
            }
        } catch (...) {
            waitError = std::current_exception();
        }
        // Not waited for: closing the connection is what ends a request task's pending receive.
        cancelUnfinished(consumer_task);
        cancelUnfinished(subscription_task);
        if (waitError) {
            std::rethrow_exception(waitError);
        }
    } catch (const std::exception& error) {
        say("Error handling websocket: " + errorText(error));
    }
}
