#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>

// Wakes the tasks of the event loop that wait for a condition another task changes (an item was
// queued, a message arrived, the output drained, a task ended). Waiters re-check their condition
// after every wake-up: one may come without it having changed. A notify() while nobody waits is
// kept for the next wait(), so a wake is never lost. One thread only.
class WakeUp {
public:
    explicit WakeUp(const boost::asio::any_io_executor& executor);
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    // Wakes every task waiting now, or the next one to wait when none is.
    void notify();

    // Returns at the next notify(), or at once when one came while nobody waited. A cancellation
    // of the waiting task ends only its own wait, with operation_aborted.
    boost::asio::awaitable<void> wait();

private:
    // The expiry stays at the end of time: setting it would cancel the other waiters.
    boost::asio::steady_timer timer_;
    std::size_t waiting_ = 0;
    bool pending_ = false;
};
