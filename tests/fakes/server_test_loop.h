#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

// For tests that run a server and its clients on one loop in the test process.

// A loopback port that nothing listens on right now.
inline std::uint16_t freePort(boost::asio::io_context& context) {
    using boost::asio::ip::tcp;
    tcp::acceptor probe{context, tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0}};
    return probe.local_endpoint().port();
}

// Runs the loop until `body` has ended and `until` holds, failing the test on an exception or
// when that takes more than 20 s.
inline void runOnLoop(
    boost::asio::io_context& context, std::function<boost::asio::awaitable<void>()> body,
    std::function<bool()> until = [] { return true; }) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(context, body(), [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(done && until()) && std::chrono::steady_clock::now() < deadline) {
        context.run_one_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(done) << "the test did not finish";
    ASSERT_TRUE(until()) << "the server side did not finish";
    if (failure) {
        std::rethrow_exception(failure);
    }
}
