#include "common/wake_up.h"

#include "common/error_text.h"
#include "common/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <array>
#include <exception>
#include <memory>
#include <string>

namespace asio = boost::asio;

namespace {

// One task that waits on a wake-up `rounds` times, counting the waits that returned and keeping
// the error that ended it.
struct Waiter {
    int woken = 0;
    bool ended = false;
    std::exception_ptr error;
    TaskHandle task;
};

asio::awaitable<void> waitRounds(WakeUp& wake, Waiter& waiter, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        co_await wake.wait();
        ++waiter.woken;
    }
}

class WakeUpTest : public ::testing::Test {
protected:
    void start(Waiter& waiter, int rounds = 1) {
        waiter.task =
            TaskHandle::spawn(io.get_executor(), waitRounds(wake, waiter, rounds), [&waiter](std::exception_ptr error) {
                waiter.ended = true;
                waiter.error = error;
            });
    }

    // Runs what is ready; a waiting task stays waiting.
    void settle() {
        io.poll();
        io.restart();
    }

    asio::io_context io;
    WakeUp wake{io.get_executor()};
};

TEST_F(WakeUpTest, AWakeBeforeTheWaitIsKeptForOneWait) {
    wake.notify();
    wake.notify();  // a second one while nobody waits adds nothing
    Waiter waiter;
    start(waiter, 2);
    settle();
    EXPECT_EQ(waiter.woken, 1);
    EXPECT_FALSE(waiter.ended);
    wake.notify();
    settle();
    EXPECT_EQ(waiter.woken, 2);
    EXPECT_TRUE(waiter.ended);
    EXPECT_FALSE(waiter.error);
}

TEST_F(WakeUpTest, OneWakeEndsEveryWaitAndIsNotKeptAfterwards) {
    std::array<Waiter, 3> waiters;
    for (auto& waiter : waiters) {
        start(waiter, 2);
    }
    settle();
    wake.notify();
    settle();
    for (const auto& waiter : waiters) {
        EXPECT_EQ(waiter.woken, 1);
        EXPECT_FALSE(waiter.ended);
    }
    // The waiters' second waits began after the wake that reached them all.
    wake.notify();
    settle();
    for (const auto& waiter : waiters) {
        EXPECT_EQ(waiter.woken, 2);
        EXPECT_TRUE(waiter.ended);
        EXPECT_FALSE(waiter.error);
    }
}

TEST_F(WakeUpTest, ACancelledWaiterEndsAloneWhileTheOthersStayWaiting) {
    std::array<Waiter, 3> waiters;
    for (auto& waiter : waiters) {
        start(waiter);
    }
    settle();
    waiters[1].task.cancel();
    settle();
    ASSERT_TRUE(waiters[1].ended);
    EXPECT_EQ(waiters[1].woken, 0);
    ASSERT_TRUE(waiters[1].error);
    try {
        std::rethrow_exception(waiters[1].error);
    } catch (const std::exception& error) {
        EXPECT_TRUE(isCancellation(error)) << error.what();
    }
    EXPECT_FALSE(waiters[0].ended);
    EXPECT_FALSE(waiters[2].ended);

    wake.notify();
    settle();
    for (const std::size_t i : {0u, 2u}) {
        EXPECT_TRUE(waiters[i].ended);
        EXPECT_EQ(waiters[i].woken, 1);
        EXPECT_FALSE(waiters[i].error);
    }
}

// A wake and a cancellation from the same step of another task: the cancelled task still ends by
// its cancellation, so that it cannot go on as if nothing had happened.
TEST_F(WakeUpTest, ACancellationBesideAWakeStillEndsTheTask) {
    Waiter waiter;
    start(waiter);
    settle();
    // From inside the loop, as tasks do: from outside, the cancellation would be queued behind the
    // wake.
    asio::post(io, [&] {
        wake.notify();
        waiter.task.cancel();
    });
    settle();
    ASSERT_TRUE(waiter.ended);
    EXPECT_EQ(waiter.woken, 0);
    EXPECT_TRUE(waiter.error);
}

}  // namespace
