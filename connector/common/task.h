#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <exception>
#include <functional>
#include <memory>

// A handle on one cooperative task of the event loop: it can be cancelled and tells whether the
// task has ended. An empty handle (no task) fails to cancel, as callers expect.
class TaskHandle {
public:
    TaskHandle() = default;

    // Starts `body` on `executor`. `onEnd` (optional) runs when the task ends, with the error
    // that ended it (null at a normal end).
    static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                            std::function<void(std::exception_ptr)> onEnd = {});

    bool empty() const { return !state_; }
    bool done() const;
    // Requests terminal cancellation; it takes effect at the task's current or next wait.
    // Throws std::logic_error on an empty handle.
    void cancel() const;

private:
    struct State {
        boost::asio::cancellation_signal signal;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};
