#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

struct LoadClientOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 1982;
    std::string target = "/kvbrp";
    std::size_t count = 1;
    std::size_t threads = 1;
    bool deflate = false;
    // Sent once the connection is open; `replies` messages are then read before it counts as ready.
    std::vector<std::string> requests;
    std::size_t replies = 0;
};

// Many Beast WebSocket clients spread over a few threads, each with its own event loop, so that
// the clients keep up with the server they measure. Every message after the ready replies goes to
// `onMessage` with the moment its read completed, on the thread of its client.
class LoadClients {
public:
    using OnMessage = std::function<void(std::size_t client, std::string_view text, Clock::time_point at)>;

    LoadClients(LoadClientOptions options, OnMessage onMessage);
    ~LoadClients();
    LoadClients(const LoadClients&) = delete;
    LoadClients& operator=(const LoadClients&) = delete;

    // Waits until every client is ready; throws when one failed or the time ran out.
    void waitReady(std::chrono::seconds timeout);
    // Clients whose connection failed or ended after they were ready.
    std::size_t lost() const { return lost_.load(); }

private:
    struct Loop;
    void onReady();
    void onFailure(const std::string& why);

    const LoadClientOptions options_;
    const OnMessage onMessage_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t ready_ = 0;
    std::string failure_;
    std::atomic<std::size_t> lost_{0};
};

// Round trips per second of "ping" requests on one connection with `inFlight` requests
// outstanding at all times, over `count` round trips.
double pingRoundTripsPerSecond(const LoadClientOptions& options, std::size_t inFlight, std::size_t count);
