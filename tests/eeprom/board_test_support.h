#pragma once

#include "board/connector_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Helpers for the tests that drive a board handler's stored-settings exchange and identification.

// Runs `work` on a fresh event loop until the loop has nothing left to do and returns its result;
// an error that ends `work` is thrown here.
template <typename T>
T runToEnd(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
        failure = error;
        result = std::move(value);
    });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

inline void runToEnd(boost::asio::awaitable<void> work) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr error) { failure = error; });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Standard output of one stretch of a test, line by line.
class ConsoleCapture {
public:
    ConsoleCapture() { testing::internal::CaptureStdout(); }
    ~ConsoleCapture() {
        if (!taken_) {
            testing::internal::GetCapturedStdout();
        }
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() {
        taken_ = true;
        return linesOf(testing::internal::GetCapturedStdout());
    }

private:
    bool taken_ = false;
};

// Sets the global options for one test and puts the earlier ones back afterwards.
class OptionsScope {
public:
    explicit OptionsScope(const char* json) : saved_(options) { options = nlohmann::ordered_json::parse(json); }
    ~OptionsScope() { options = std::move(saved_); }
    OptionsScope(const OptionsScope&) = delete;
    OptionsScope& operator=(const OptionsScope&) = delete;

private:
    nlohmann::ordered_json saved_;
};
