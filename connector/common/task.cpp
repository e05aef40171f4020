#include "common/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <stdexcept>

TaskHandle TaskHandle::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                             std::function<void(std::exception_ptr)> onEnd) {
    TaskHandle handle;
    handle.state_ = std::make_shared<State>();
    auto state = handle.state_;
    boost::asio::co_spawn(executor, std::move(body),
                          boost::asio::bind_cancellation_slot(
                              state->signal.slot(), [state, onEnd = std::move(onEnd)](std::exception_ptr error) {
                                  state->done = true;
                                  if (onEnd) {
                                      onEnd(error);
                                  }
                              }));
    return handle;
}

bool TaskHandle::done() const {
    return state_ && state_->done;
}

void TaskHandle::cancel() const {
    if (!state_) {
        throw std::logic_error("no task to cancel");
    }
    if (!state_->done) {
        state_->signal.emit(boost::asio::cancellation_type::terminal);
    }
}
