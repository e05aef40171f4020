#pragma once

#include "common/wake_up.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <list>
#include <memory>
#include <string>
#include <unordered_set>

// One board event on its way to the connections. Built once per publish, never changed, shared
// by every queue that receives it.
struct HubItem {
    std::string type;          // "boardList" or "board"
    std::string serialNumber;  // board items only
    std::string message;       // the complete message text to send
};
using HubItemPtr = std::shared_ptr<const HubItem>;

// First in, first out, without a bound: put never waits, take waits while it is empty.
class HubQueue {
public:
    explicit HubQueue(const boost::asio::any_io_executor& executor);
    void put(HubItemPtr item);
    boost::asio::awaitable<HubItemPtr> take();
    std::size_t size() const { return items_.size(); }

private:
    // A list: empty nearly all the time, and an empty deque still holds a block of its own.
    std::list<HubItemPtr> items_;
    WakeUp wake_;
};

class Hub {
public:
    // Puts the same item into every registered queue; never waits.
    void publish(const HubItemPtr& message);

    void add(HubQueue& queue);
    void remove(HubQueue& queue);
    std::size_t size() const { return subscriptions.size(); }

private:
    std::unordered_set<HubQueue*> subscriptions;
};

// A registration of one queue in a hub for the lifetime of this object: the queue leaves the hub
// on every way out of the scope, errors and cancellation included.
class Subscription {
public:
    Subscription(Hub& hub, const boost::asio::any_io_executor& executor);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    HubQueue& queue() { return queue_; }

private:
    Hub& hub_;
    HubQueue queue_;
};
