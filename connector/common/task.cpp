#include "common/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <stdexcept>

namespace {

// co_spawn would run the new task inline, inside its spawner, up to its first wait. Yielding first
// makes a task start only once its spawner waits, so a spawner can finish what it is doing (open
// every port, start both tasks of a connection) before any of its tasks runs.
boost::asio::awaitable<void> startLater(boost::asio::awaitable<void> body) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::deferred);
    co_await std::move(body);
}

}  // namespace

TaskHandle TaskHandle::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                             std::function<void(std::exception_ptr)> onEnd) {
    TaskHandle handle;
    handle.state_ = std::make_shared<State>();
    auto state = handle.state_;
    boost::asio::co_spawn(executor, startLater(std::move(body)),
                          boost::asio::bind_cancellation_slot(
                              state->signal.slot(), [state, onEnd = std::move(onEnd)](std::exception_ptr error) {
                                  state->done = true;
                                  if (onEnd) {
                                      onEnd(error);
                                  }
                              }));
    return handle;
}

bool TaskHandle::done() const { return state_ && state_->done; }

void TaskHandle::cancel() const {
    if (!state_) {
        throw std::logic_error("no task to cancel");
    }
    if (!state_->done) {
        state_->signal.emit(boost::asio::cancellation_type::terminal);
    }
}
