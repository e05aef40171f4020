#include "common/wake_up.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace {

// Counts a task as waiting for as long as its wait lasts, however it ends.
class WaiterCount {
public:
    explicit WaiterCount(std::size_t& count) : count_(count) { ++count_; }
    ~WaiterCount() { --count_; }
    WaiterCount(const WaiterCount&) = delete;
    WaiterCount& operator=(const WaiterCount&) = delete;

private:
    std::size_t& count_;
};

}  // namespace

WakeUp::WakeUp(const asio::any_io_executor& executor) : timer_(executor, asio::steady_timer::time_point::max()) {}

void WakeUp::notify() {
    if (waiting_ == 0) {
        pending_ = true;
        return;
    }
    timer_.cancel();
}

asio::awaitable<void> WakeUp::wait() {
    if (pending_) {
        pending_ = false;
        co_return;
    }
    {
        const WaiterCount counted(waiting_);
        // A notify() and a cancellation both end the wait with operation_aborted; only the task's
        // cancellation state tells them apart.
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}
