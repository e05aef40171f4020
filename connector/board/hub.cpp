/*
 * Fans each published item out to every registered queue without waiting, and a taker sleeps on
 * its queue's wake-up until an item arrives. Subscription registers its queue when built and
 * removes it when destroyed.
 */
#include "board/hub.h"

namespace asio = boost::asio;

HubQueue::HubQueue(const asio::any_io_executor& executor) : wake_(executor) {}

void HubQueue::put(HubItemPtr item) {
    items_.push_back(std::move(item));
    wake_.notify();
}

asio::awaitable<HubItemPtr> HubQueue::take() {
    // Checks again after every wake-up, since a wake may still find the queue empty.
    while (items_.empty()) {
        co_await wake_.wait();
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
