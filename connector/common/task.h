#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <exception>
#include <functional>
#include <memory>

// The connector's tasks share one thread and one event loop and share objects without locks:
// an object changes only between two waits of the task that changes it.
//
// - The start-up steps (boardListHandler, then the server's start): main() runs each as a task
//   to its end before going on; the tasks they start go on running.
// - A board task (BoardHandler::main), one per opened port: started by discovery, which keeps
//   its handle in the board list. It runs until it is cancelled (its board is dropped from the
//   list, or the program shuts down) or an error escapes it. The task holds its BoardHandler, so
//   the port stays open until the task has ended.
// - The server's tasks: one accept loop, and per connection the session with its reader, writer
//   and keep-alive. They end when the socket closes, never by cancellation: a cancelled Beast
//   operation leaves the stream unusable.
// - wsHandler, run by the session for each connection: starts the connection's request task
//   (consumer_handler) and forwarding task (subscription_handler), returns as soon as the first
//   has ended, and cancels the other without waiting for it. Its return makes the session close
//   the connection.
// - The request task ends when the client's messages end (its receive gives nothing or fails).
//   It catches every failed request, a cancellation included, prints it and goes on. It resets
//   its cancellation state after such a catch, or every later wait would throw again at once;
//   its next receive then ends because the handler has returned and the connection is closing.
// - The forwarding task ends at its first error, a cancellation included, and leaves the hub.
//
// Who owns a connection's state: its ConnectionCtx is shared by wsHandler and both of its tasks,
// the session (stream and queues) by every operation still in flight on it; whichever ends last
// frees them. A task that waits for another uses a WakeUp (common/wake_up.h) and re-checks its
// condition after each wake-up.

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
        bool cancelled = false;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};
