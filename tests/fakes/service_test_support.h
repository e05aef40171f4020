#pragma once

#include <boost/asio/io_context.hpp>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// Runs every handler that is ready, again and again, until nothing is left to run at once. The
// fakes never wait on real time, so this is "until every task waits for the test".
inline void settle(boost::asio::io_context& loop) {
    loop.restart();
    while (loop.poll() > 0) {
        loop.restart();
    }
}

// Collects the console lines written while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() : previous_(std::cout.rdbuf(captured_.rdbuf())) {}
    ~ConsoleCapture() { std::cout.rdbuf(previous_); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::istringstream text(captured_.str());
        for (std::string line; std::getline(text, line);) {
            all.push_back(line);
        }
        return all;
    }

private:
    std::ostringstream captured_;
    std::streambuf* previous_;
};
