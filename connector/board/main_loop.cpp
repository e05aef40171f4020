#include "board/board_handler.h"
#include "board/board_list_message.h"
#include "board/connector_state.h"
#include "common/console.h"
#include "common/error_text.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>

namespace asio = boost::asio;

namespace {

constexpr auto kPause = std::chrono::milliseconds(100);

// The "L" command's data: the fixed "32", then every corner value in index order.
std::string ledData(const std::array<std::int64_t, 81>& Leds) {
    std::string data = "32";
    data.reserve(2 + 2 * Leds.size());
    for (const std::int64_t value : Leds) {
        data += HexByte(value);
    }
    return data;
}

void publishBoardList(BoardHandler& board) {
    board.listed = true;
    try {
        hub.publish(std::make_shared<const HubItem>(HubItem{"boardList", {}, makeBoardListMessage()}));
    } catch (const std::exception& error) {
        say("Error publishing board list: " + errorText(error));
    }
}

void publishBoardUpdate(const BoardHandler& board) {
    try {
        // Braced initialisation runs in order: the serial number is read before the text is built.
        hub.publish(std::make_shared<const HubItem>(HubItem{"board", board.serialNumber, board.getBoardUpdate()}));
    } catch (const std::exception& error) {
        say("Error publishing board update: " + errorText(error));
    }
}

}  // namespace

asio::awaitable<void> BoardHandler::main() {
    CommsTxCmd('V', "");
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (LedsChanged) {
            LedsChanged = false;
            const std::string data = ledData(Leds);
            // Before the first status report the values are kept and sent after it.
            if (Initial > 0) {
                CommsTxCmd('L', data);
            }
        }
        co_await CommsHandler();
        if (Changed) {
            Changed = false;
            if (!listed) {
                publishBoardList(*this);
            }
            publishBoardUpdate(*this);
        }
        pause.expires_after(kPause);
        // deferred, not use_awaitable: GCC 12 with the sanitizers inlines use_awaitable's frame here
        // and reports a false new/free mismatch. Both end the wait on a cancellation alike.
        co_await pause.async_wait(asio::deferred);
    }
}
