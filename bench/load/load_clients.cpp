/*
 * Opens Beast WebSocket clients over TCP, each as a coroutine placed round-robin on one of several
 * single-threaded io_contexts. A client sends its requests, reads and drops the expected replies,
 * counts itself ready and then passes every later message to `onMessage`. The ready count and the
 * first failure are shared under `mutex_`, and `waitReady` blocks on `changed_` until they settle;
 * clients lost after ready only bump an atomic. `pingRoundTripsPerSecond` runs its own single
 * connection on a private context and returns when it finishes.
 */
#include "load/load_clients.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

using Stream = websocket::stream<tcp::socket>;

const std::string kPing = R"({"type": "ping"})";

asio::awaitable<std::unique_ptr<Stream>> open(const LoadClientOptions& options) {
    // Uses the calling coroutine's executor, so the stream belongs to that client's loop.
    auto ws = std::make_unique<Stream>(co_await asio::this_coro::executor);
    const tcp::endpoint endpoint{asio::ip::make_address(options.host), options.port};
    co_await ws->next_layer().async_connect(endpoint, asio::use_awaitable);
    // Disables Nagle's algorithm so small frames are sent without delay.
    ws->next_layer().set_option(tcp::no_delay(true));
    // Must be set before the handshake, which negotiates the extension.
    if (options.deflate) {
        websocket::permessage_deflate deflate;
        deflate.client_enable = true;
        ws->set_option(deflate);
    }
    co_await ws->async_handshake(options.host + ":" + std::to_string(options.port), options.target,
                                 asio::use_awaitable);
    // Outgoing messages go as text frames.
    ws->text(true);
    co_return ws;
}

}  // namespace

struct LoadClients::Loop {
    asio::io_context context{1};
    // Keeps run() from returning once every client has ended; only stop() in the destructor ends a
    // loop's thread.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread;
};

LoadClients::LoadClients(LoadClientOptions options, OnMessage onMessage)
    : options_(std::move(options)), onMessage_(std::move(onMessage)) {
    // A thread count of 0 is treated as 1.
    const std::size_t threads = std::max<std::size_t>(1, options_.threads);
    for (std::size_t i = 0; i < threads; ++i) {
        loops_.push_back(std::make_unique<Loop>());
    }
    for (std::size_t client = 0; client < options_.count; ++client) {
        // Client i goes to loop i % threads: 10 clients on 3 threads put clients 0, 3, 6 and 9 on
        // loop 0.
        auto& loop = *loops_[client % threads];
        asio::co_spawn(
            loop.context,
            [this, client]() -> asio::awaitable<void> {
                bool ready = false;
                try {
                    auto ws = co_await open(options_);
                    for (const auto& request : options_.requests) {
                        co_await ws->async_write(asio::buffer(request), asio::use_awaitable);
                    }
                    beast::flat_buffer buffer;
                    for (std::size_t i = 0; i < options_.replies; ++i) {
                        co_await ws->async_read(buffer, asio::use_awaitable);
                        buffer.clear();
                    }
                    ready = true;
                    onReady();
                    for (;;) {
                        co_await ws->async_read(buffer, asio::use_awaitable);
                        const auto at = Clock::now();
                        const auto data = buffer.cdata();
                        // The view lasts only for the call; the buffer is cleared right after.
                        onMessage_(client, std::string_view(static_cast<const char*>(data.data()), data.size()), at);
                        buffer.clear();
                    }
                } catch (const std::exception& error) {
                    // An error before ready fails the whole set via `onFailure`; after ready,
                    // including the server closing the connection, it only counts as lost.
                    if (ready) {
                        ++lost_;
                    } else {
                        onFailure(error.what());
                    }
                }
            },
            asio::detached);
    }
    // The coroutines above start only once these threads call run().
    for (auto& loop : loops_) {
        loop->thread = std::thread([&context = loop->context] { context.run(); });
    }
}

LoadClients::~LoadClients() {
    for (auto& loop : loops_) {
        loop->context.stop();
    }
    for (auto& loop : loops_) {
        loop->thread.join();
    }
}

void LoadClients::onReady() {
    std::lock_guard lock(mutex_);
    ++ready_;
    changed_.notify_all();
}

void LoadClients::onFailure(const std::string& why) {
    std::lock_guard lock(mutex_);
    // Only the first failure is kept; an empty message is replaced.
    if (failure_.empty()) {
        failure_ = why.empty() ? "connection failed" : why;
    }
    changed_.notify_all();
}

void LoadClients::waitReady(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns when all clients are ready, one has failed, or the time is out; a failure is
    // reported before a short count.
    changed_.wait_for(lock, timeout, [this] { return ready_ == options_.count || !failure_.empty(); });
    if (!failure_.empty()) {
        throw std::runtime_error("a client failed: " + failure_);
    }
    if (ready_ != options_.count) {
        throw std::runtime_error(std::to_string(ready_) + " of " + std::to_string(options_.count) +
                                 " clients ready in time");
    }
}

double pingRoundTripsPerSecond(const LoadClientOptions& options, std::size_t inFlight, std::size_t count) {
    asio::io_context context{1};
    double rate = 0;
    std::string failure;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto ws = co_await open(options);
            beast::flat_buffer buffer;
            const auto started = Clock::now();
            std::size_t sent = 0;
            // Sends min(inFlight, count) pings up front; each pong then sends one more until
            // `count` are sent. With inFlight 4 and count 10, the first 6 pongs each send a ping
            // and the last 4 send none.
            for (; sent < inFlight && sent < count; ++sent) {
                co_await ws->async_write(asio::buffer(kPing), asio::use_awaitable);
            }
            for (std::size_t received = 0; received < count; ++received) {
                co_await ws->async_read(buffer, asio::use_awaitable);
                // The reply must match this text exactly.
                if (beast::buffers_to_string(buffer.cdata()) != R"({"type": "pong"})") {
                    throw std::runtime_error("not a pong: " + beast::buffers_to_string(buffer.cdata()));
                }
                buffer.clear();
                if (sent < count) {
                    co_await ws->async_write(asio::buffer(kPing), asio::use_awaitable);
                    ++sent;
                }
            }
            const std::chrono::duration<double> elapsed = Clock::now() - started;
            // The time runs from before the first ping to the last pong.
            rate = static_cast<double>(count) / elapsed.count();
            co_await ws->async_close(websocket::close_code::normal, asio::use_awaitable);
        },
        [&](const std::exception_ptr& error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
        });
    context.run();
    if (!failure.empty()) {
        throw std::runtime_error("ping client: " + failure);
    }
    return rate;
}
