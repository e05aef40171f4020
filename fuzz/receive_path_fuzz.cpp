// The board link's receive path under arbitrary port input: the board's task (its main loop)
// with CommsHandler, BufferHandler and, behind a "v" or "i" reply, the identification and the
// stored-settings exchanges with their nested receive runs. The port's bytes, the timing of their arrival and failing
// writes all come from the input (input_port.h); the exchanges' pauses run on the virtual clock.

#include "board/board_handler.h"
#include "board/connector_state.h"
#include "frame_check.h"
#include "fuzz_failure.h"
#include "input_port.h"
#include "quiet_console.h"
#include "virtual_clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace asio = boost::asio;

namespace {

// The options the connector's check can leave: Sliding -2 to 5, FrontPanel 0 or 1, Brightness 0
// to 15, taken from the first input byte and a half.
void setOptions(std::uint8_t first, std::uint8_t second) {
    options = nlohmann::ordered_json{
        {"Sliding", (first & 7) - 2},
        {"FrontPanel", (first >> 3) & 1},
        {"Brightness", second & 15},
    };
}

void checkReceiveState(const BoardHandler& board) {
    if (board.RxPtr < 0 || board.RxPtr > static_cast<int>(board.RxBuffer.size())) {
        propertyFailed("RxPtr " + std::to_string(board.RxPtr) + " outside the receive buffer");
    }
    if (board.RxState != 0 && board.RxState != 3) {
        propertyFailed("RxState " + std::to_string(board.RxState));
    }
}

// Runs the loop until the task is done; whenever nothing is ready, the pending pause is over. The
// board's task waits for one pause at a time, 10 ms in an exchange, 100 ms in the main loop, so
// one step of the longer one ends either.
void runWithVirtualTime(asio::io_context& io, const bool& done) {
    while (!done) {
        io.restart();
        if (io.poll() == 0 && !done) {
            virtual_clock::advance(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    QuietConsole quiet;
    setOptions(data[0], data[1]);
    auto port = std::make_shared<InputPortState>(std::span<const std::uint8_t>(data + 2, size - 2));
    BoardHandler board("ttyFUZZ", [port](const std::string&) { return std::make_unique<InputPort>(port); });
    board.host = "fuzz";
    port->onCall = [&board] { checkReceiveState(board); };

    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, board.main(), [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    runWithVirtualTime(io, done);

    try {
        std::rethrow_exception(failure);
    } catch (const InputEnded&) {
        // the end every run comes to: the task never returns
    } catch (const std::exception& error) {
        propertyFailed(std::string("the receive path failed: ") + error.what());
    }
    if (const std::string fault = commandFrameFault(port->written); !fault.empty()) {
        propertyFailed("written frames: " + fault);
    }
    return 0;
}
