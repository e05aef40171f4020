#include "common/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>

TaskHandle TaskHandle::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                             std::function<void(std::exception_ptr)> onEnd) {
    TaskHandle handle;
    handle.state_ = std::make_shared<State>();
    // co_spawn would run the new task inline, inside its spawner, up to its first wait. Posting the
    // spawn makes a task start only once its spawner waits, so a spawner can finish what it is
    // doing (open every port, start both tasks of a connection) before any of its tasks runs.
    boost::asio::post(executor, [executor, state = handle.state_, body = std::move(body),
                                 onEnd = std::move(onEnd)]() mutable {
        boost::asio::co_spawn(executor, std::move(body),
                              boost::asio::bind_cancellation_slot(
                                  state->signal.slot(), [state, onEnd = std::move(onEnd)](std::exception_ptr error) {
                                      state->done = true;
                                      if (onEnd) {
                                          onEnd(error);
                                      }
                                  }));
        // A cancellation that came before the start reaches the task at its first wait.
        if (state->cancelled && !state->done) {
            state->signal.emit(boost::asio::cancellation_type::terminal);
        }
    });
    return handle;
}

bool TaskHandle::done() const { return state_ && state_->done; }

void TaskHandle::cancel() const {
    if (!state_) {
        throw std::logic_error("no task to cancel");
    }
    if (!state_->done) {
        state_->cancelled = true;
        state_->signal.emit(boost::asio::cancellation_type::terminal);
    }
}
