#include "board/hub.h"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

HubQueue::HubQueue(const asio::any_io_executor& executor) : wake_(executor, asio::steady_timer::time_point::max()) {}

void HubQueue::put(HubItemPtr item) {
    items_.push_back(std::move(item));
    // Ends a pending take's wait; with nobody waiting this does nothing.
    wake_.cancel();
}

asio::awaitable<HubItemPtr> HubQueue::take() {
    while (items_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        // A put ends this wait with operation_aborted, as does a cancellation of the task; only the
        // task's cancellation state tells them apart.
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    HubItemPtr item = std::move(items_.front());
    items_.pop_front();
    co_return item;
}

void Hub::publish(const HubItemPtr& message) {
    for (HubQueue* queue : subscriptions) {
        queue->put(message);
    }
}

void Hub::add(HubQueue& queue) { subscriptions.insert(&queue); }

void Hub::remove(HubQueue& queue) { subscriptions.erase(&queue); }

Subscription::Subscription(Hub& hub, const asio::any_io_executor& executor) : hub_(hub), queue_(executor) {
    hub_.add(queue_);
}

Subscription::~Subscription() { hub_.remove(queue_); }
