#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

// A wake-up for tasks waiting on a condition of one connection (a message arrived, the output
// drained): waiters re-check their condition after each wake-up. One thread only.
class WsWakeUp {
public:
    explicit WsWakeUp(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    // Wakes every task waiting now.
    void notify() { timer_.cancel(); }

    // Waits for the next notify(). A cancellation of the waiting task throws operation_aborted.
    boost::asio::awaitable<void> wait() {
        // The expiry never changes: setting it would cancel the other waiters.
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }

private:
    boost::asio::steady_timer timer_;
};
