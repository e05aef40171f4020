#include "service/discovery.h"

#include "board/board_list_message.h"
#include "board/connector_state.h"
#include "common/console.h"
#include "serial/serial_port.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace asio = boost::asio;

namespace {

constexpr auto kIdentifyWait = std::chrono::seconds(2);

// The task's own reference keeps a dropped handler, and so its port, alive until the task ends.
asio::awaitable<void> runBoard(std::shared_ptr<BoardHandler> board) { co_await board->main(); }

void addBoard(const asio::any_io_executor& executor, const std::string& device, const BoardFactory& makeBoard) {
    try {
        std::shared_ptr<BoardHandler> board = makeBoard(device);
        bl.push_back(board);
        board->Task = TaskHandle::spawn(executor, runBoard(board));
    } catch (const std::exception&) {
        say(device + " not opened, in use?");
    }
}

bool isFound(const std::vector<std::string>& newPorts, const BoardHandler& entry, int& boards) {
    bool found = false;
    try {
        for (const std::string& device : newPorts) {
            if (device == entry.port && !entry.Hardware.empty()) {
                found = true;
                ++boards;
            }
        }
    } catch (const std::exception&) {
        found = false;
    }
    return found;
}

// Drops the entry at `i`; true when it has left `bl`. An entry whose task cannot be cancelled
// stays, so that nothing is left running without a handle in the list.
bool dropEntry(std::size_t i) {
    bool removed = false;
    try {
        // Held until the drop is done: erasing may release the last other reference.
        const std::shared_ptr<BoardHandler> entry = bl.at(i);
        say(entry->port + " disconnected or no board found");
        try {
            entry->Task.cancel();
            bl.erase(bl.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
        } catch (const std::exception&) {
            say("Couldn't remove item from board list");
        }
        hub.publish(std::make_shared<const HubItem>(HubItem{"boardList", {}, makeBoardListMessage()}));
    } catch (const std::exception&) {
        say("Problem accessing board list item");
    }
    return removed;
}

}  // namespace

asio::awaitable<void> boardListHandler() {
    PortOpening opening;
    const BoardHandler::PortOpener open = [&opening](const std::string& name) { return opening.open(name); };
    co_await boardListHandler(
        listSerialPorts(), [&open](const std::string& device) { return std::make_shared<BoardHandler>(device, open); },
        [&opening] { opening.settle(); });
}

asio::awaitable<void> boardListHandler(std::vector<std::string> newPorts, BoardFactory makeBoard,
                                       AfterOpening allOpened) {
    const auto executor = co_await asio::this_coro::executor;
    for (const std::string& device : newPorts) {
        addBoard(executor, device, makeBoard);
    }
    if (allOpened) {
        allOpened();
    }
    say("Waiting for response for version request(s) on " + std::to_string(bl.size()) + " ports");

    asio::steady_timer wait(executor, kIdentifyWait);
    co_await wait.async_wait(asio::use_awaitable);

    int boards = 0;
    std::size_t i = 0;
    while (i < bl.size()) {
        if (isFound(newPorts, *bl[i], boards)) {
            ++i;
        } else if (!bl[i]->connected) {
            // Its port never opened and its task has already ended; kept like the entries the
            // start-up code lists, it is never shown to clients.
            ++i;
        } else if (!dropEntry(i)) {
            ++i;
        }
    }
    say(std::to_string(boards) + " board(s) found");
}
