#pragma once

#include "board/board_handler.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Makes the handler for one enumerated port; the handler opens the port itself.
using BoardFactory = std::function<std::shared_ptr<BoardHandler>(const std::string& device)>;

// Finds the boards on the serial ports at start-up: a handler and a running task for every port
// the system lists, 2 seconds for the boards to identify themselves, then every opened port
// without an identified board is dropped from `bl`. Fills the global `bl`; runs once.
boost::asio::awaitable<void> boardListHandler();

// Runs once every port is open, before any board task runs.
using AfterOpening = std::function<void()>;

// The same over a given port list and handler factory (tests hand in their own).
boost::asio::awaitable<void> boardListHandler(std::vector<std::string> newPorts, BoardFactory makeBoard,
                                              AfterOpening allOpened = {});
