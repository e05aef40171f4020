#include "board/hub.h"
#include "common/error_text.h"
#include "common/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

HubItemPtr boardItem(const std::string& serial) {
    return std::make_shared<const HubItem>(HubItem{"board", serial, "{\"fen\": \"" + serial + "\"}"});
}

class HubTest : public ::testing::Test {
protected:
    // Runs the loop until no task is left.
    void run() {
        io.run();
        io.restart();
    }

    asio::io_context io;
    Hub hub;
};

// Takes `count` items from a fresh subscription and records them; the subscription is registered
// before the task first waits.
asio::awaitable<void> takeItems(Hub& hub, int count, std::vector<HubItemPtr>& out) {
    Subscription subscription(hub, co_await asio::this_coro::executor);
    for (int i = 0; i < count; ++i) {
        out.push_back(co_await subscription.queue().take());
    }
}

// Fails while subscribed, after noting how many queues the hub held inside the scope.
asio::awaitable<void> failInsideScope(Hub& hub, std::size_t& registeredInside) {
    Subscription subscription(hub, co_await asio::this_coro::executor);
    registeredInside = hub.size();
    throw std::runtime_error("send failed");
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(HubTest, AnItemPublishedBeforeASubscriptionNeverReachesIt) {
    hub.publish(boardItem("early"));
    Subscription subscription(hub, io.get_executor());
    EXPECT_EQ(subscription.queue().size(), 0u);
    hub.publish(boardItem("late"));
    ASSERT_EQ(subscription.queue().size(), 1u);
}

TEST_F(HubTest, OnePublishPutsTheSameItemObjectIntoEveryQueueOnce) {
    Subscription first(hub, io.get_executor());
    Subscription second(hub, io.get_executor());
    EXPECT_EQ(hub.size(), 2u);

    const HubItemPtr item = boardItem("h-RM-/dev/ttyUSB0");
    hub.publish(item);
    EXPECT_EQ(first.queue().size(), 1u);
    EXPECT_EQ(second.queue().size(), 1u);
    // The hub holds one reference per queue, no copy of the item.
    EXPECT_EQ(item.use_count(), 3);

    std::vector<HubItemPtr> taken;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            taken.push_back(co_await first.queue().take());
            taken.push_back(co_await second.queue().take());
        },
        asio::detached);
    run();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].get(), item.get());
    EXPECT_EQ(taken[1].get(), item.get());
    EXPECT_EQ(first.queue().size(), 0u);
    EXPECT_EQ(second.queue().size(), 0u);
}

// Two waiting takers and a producer that publishes A and B at once, then C after a pause: both see
// A, B, C, whether an item was queued before their take or woke the take up.
TEST_F(HubTest, EveryQueueDeliversInPublishingOrderAndWakesAWaitingTake) {
    std::vector<HubItemPtr> first;
    std::vector<HubItemPtr> second;
    asio::co_spawn(io, takeItems(hub, 3, first), asio::detached);
    asio::co_spawn(io, takeItems(hub, 3, second), asio::detached);
    const std::vector<HubItemPtr> published{boardItem("A"), boardItem("B"), boardItem("C")};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sleepFor(10ms);
            EXPECT_EQ(hub.size(), 2u);
            hub.publish(published[0]);
            hub.publish(published[1]);
            co_await sleepFor(20ms);
            hub.publish(published[2]);
        },
        asio::detached);
    run();
    EXPECT_EQ(first, published);
    EXPECT_EQ(second, published);
    EXPECT_EQ(hub.size(), 0u);
}

TEST_F(HubTest, PutNeverWaitsAndKeepsEveryItem) {
    Subscription subscription(hub, io.get_executor());
    for (int i = 0; i < 10000; ++i) {
        hub.publish(boardItem(std::to_string(i)));
    }
    EXPECT_EQ(subscription.queue().size(), 10000u);
    std::vector<HubItemPtr> taken;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 10000; ++i) {
                taken.push_back(co_await subscription.queue().take());
            }
        },
        asio::detached);
    run();
    ASSERT_EQ(taken.size(), 10000u);
    EXPECT_EQ(taken.front()->serialNumber, "0");
    EXPECT_EQ(taken.back()->serialNumber, "9999");
}

TEST_F(HubTest, LeavingWithItemsQueuedReleasesThemAndLaterPublishesMissTheQueue) {
    const HubItemPtr a = boardItem("A");
    const HubItemPtr b = boardItem("B");
    Subscription staying(hub, io.get_executor());
    {
        Subscription leaving(hub, io.get_executor());
        hub.publish(a);
        hub.publish(b);
        EXPECT_EQ(leaving.queue().size(), 2u);
        EXPECT_EQ(a.use_count(), 3);
    }
    EXPECT_EQ(hub.size(), 1u);
    // Only the remaining queue still holds them.
    EXPECT_EQ(a.use_count(), 2);
    EXPECT_EQ(b.use_count(), 2);
    hub.publish(boardItem("C"));
    EXPECT_EQ(staying.queue().size(), 3u);
}

// An error inside the scope and a cancellation at the take: the queue leaves the hub and the
// caller gets that same error.
TEST_F(HubTest, AnErrorOrACancellationLeavesTheHubAndReachesTheCaller) {
    std::exception_ptr thrown;
    std::size_t registeredInside = 0;
    TaskHandle::spawn(io.get_executor(), failInsideScope(hub, registeredInside),
                      [&](std::exception_ptr error) { thrown = error; });
    run();
    EXPECT_EQ(registeredInside, 1u);
    EXPECT_EQ(hub.size(), 0u);
    EXPECT_EQ(errorText(thrown), "send failed");

    std::vector<HubItemPtr> taken;
    thrown = nullptr;
    const TaskHandle task = TaskHandle::spawn(io.get_executor(), takeItems(hub, 2, taken),
                                              [&](std::exception_ptr error) { thrown = error; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sleepFor(10ms);
            hub.publish(boardItem("A"));
            co_await sleepFor(10ms);
            task.cancel();
        },
        asio::detached);
    run();
    EXPECT_TRUE(task.done());
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_TRUE(thrown);
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
        EXPECT_TRUE(isCancellation(error));
        EXPECT_EQ(errorText(error), "");
    }
    EXPECT_EQ(hub.size(), 0u);
}

// A put that lands together with the cancellation still ends the take with the cancellation,
// and the item stays with the queue.
TEST_F(HubTest, CancellationWinsOverAnItemArrivingInTheSameTurn) {
    std::vector<HubItemPtr> taken;
    std::exception_ptr thrown;
    const TaskHandle task = TaskHandle::spawn(io.get_executor(), takeItems(hub, 1, taken),
                                              [&](std::exception_ptr error) { thrown = error; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sleepFor(10ms);
            hub.publish(boardItem("A"));
            task.cancel();
        },
        asio::detached);
    run();
    EXPECT_TRUE(taken.empty());
    EXPECT_TRUE(thrown);
    EXPECT_EQ(hub.size(), 0u);
}

}  // namespace
