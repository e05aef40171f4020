#include "service/freed_memory.h"

#include "platform/heap_return.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReturnAfterBytes = 256 * 1024;
constexpr std::chrono::steady_clock::duration kLeastInterval = std::chrono::seconds(1);
// What goes with a release is freed in the loop's next turns too: a connection that has ended
// frees its buffers once its last operations are done.
constexpr std::chrono::steady_clock::duration kSettling = std::chrono::milliseconds(500);

// One event loop thread: plain state, no locks.
struct ReturnState {
    std::size_t freedSince = 0;
    std::chrono::steady_clock::time_point lastReturn{};
    bool scheduled = false;
    std::size_t returns = 0;
};

ReturnState& state() {
    static ReturnState returns;
    return returns;
}

void returnNow() {
    returnFreeHeapMemory();
    state().lastReturn = std::chrono::steady_clock::now();
    state().freedSince = 0;
    ++state().returns;
}

asio::awaitable<void> returnLater(asio::steady_timer::time_point when) {
    // Cleared also when the loop ends with the wait pending, which destroys this frame.
    struct Scheduled {
        ~Scheduled() { state().scheduled = false; }
    } scheduled;
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
    returnNow();
}

}  // namespace

void noteFreed(const asio::any_io_executor& executor, std::size_t bytes) {
    ReturnState& returns = state();
    returns.freedSince += bytes;
    if (returns.freedSince < kReturnAfterBytes || returns.scheduled) {
        return;
    }
    const auto when = std::max(std::chrono::steady_clock::now() + kSettling, returns.lastReturn + kLeastInterval);
    returns.scheduled = true;
    asio::co_spawn(executor, returnLater(when), asio::detached);
}

std::size_t heapReturnCount() { return state().returns; }
