#pragma once

#include "board/board_handler.h"
#include "boardsim/board_simulator.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

// Drives a board handler opened on a simulated board's pseudo-terminal the way the board's task
// does: the version request, then receive steps until the board has been asked for its status.
// The steps here are 10 ms apart rather than the task's 100 ms, which only shortens the tests.
inline boost::asio::awaitable<void> identifyOverPty(BoardHandler& handler, boardsim::BoardSimulator& board,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    handler.CommsTxCmd('V', "");
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!board.statusRequested() && std::chrono::steady_clock::now() < end) {
        co_await handler.CommsHandler();
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

// Waits until `port` holds at least `count` bytes: a pseudo-terminal hands what the simulator
// wrote to the reading side at the kernel's pace, later on a busy machine.
inline bool waitUntilWaiting(SerialPort& port, std::size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (port.waiting() < count) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The command frames the board received, as letter plus data, stray bytes left out.
inline std::vector<std::string> commandTexts(const boardsim::BoardSimulator& board) {
    std::vector<std::string> texts;
    for (const auto& frame : board.frames()) {
        if (!frame.stray) {
            texts.push_back(std::string(1, frame.letter) + frame.data);
        }
    }
    return texts;
}
