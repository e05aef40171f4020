#include "service/ws_handler.h"

#include "common/console.h"
#include "common/error_text.h"
#include "common/task.h"
#include "service/connection_ctx.h"
#include "service/request_dispatch.h"
#include "service/subscription_forwarding.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace asio = boost::asio;

namespace {

// Wakes the handler when the first of its tasks ends. Shared with the tasks' end callbacks,
// which run after the handler has returned for the task it cancelled.
class FirstEnd {
public:
    explicit FirstEnd(const asio::any_io_executor& executor) : wake_(executor, asio::steady_timer::time_point::max()) {}

    void notify() {
        ended_ = true;
        wake_.cancel();
    }

    // True when a task ended; false when the wait itself was cancelled.
    asio::awaitable<bool> wait() {
        if (!ended_) {
            boost::system::error_code ignored;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        co_return ended_;
    }

private:
    asio::steady_timer wake_;
    bool ended_ = false;
};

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
        auto firstEnd = std::make_shared<FirstEnd>(executor);
        const auto onEnd = [firstEnd](const std::exception_ptr&) { firstEnd->notify(); };
        const TaskHandle consumer_task = TaskHandle::spawn(executor, consumer_handler(websocket, ctx), onEnd);
        const TaskHandle subscription_task = TaskHandle::spawn(executor, subscription_handler(ctx), onEnd);
        const bool taskEnded = co_await firstEnd->wait();
        // Not waited for: closing the connection is what ends a request task's pending receive.
        cancelUnfinished(consumer_task);
        cancelUnfinished(subscription_task);
        if (!taskEnded) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    } catch (const std::exception& error) {
        say("Error handling websocket: " + errorText(error));
    }
}
