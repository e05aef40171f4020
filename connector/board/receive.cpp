#include "board/board_handler.h"

#include <stdexcept>

namespace {

constexpr int kBufferSize = 128;

// Letters that start a reply frame wherever they arrive; "r" starts one only between frames,
// since status frames carry it for black rooks.
bool startsFrame(int state, char c) { return (state == 0 && c == 'r') || c == 'i' || c == 'v' || c == 's' || c == 'w'; }

int frameCount(char letter) {
    switch (letter) {
        case 's':
            return 65;
        case 'i':
            return kBufferSize;
        default:
            return 5;
    }
}

}  // namespace

boost::asio::awaitable<void> BoardHandler::CommsHandler() {
    if (!ser) {
        throw std::runtime_error("serial port " + port + " is not open");
    }
    // Bytes arriving during this run wait for the next one, so a chatty board cannot hold the task.
    std::size_t inCount = ser->waiting();
    while (inCount > 0) {
        --inCount;
        const char C = static_cast<char>(CommsRxChar() & 0x7F);
        if (RxPtr >= kBufferSize) {
            // Line noise without a frame restart: start over rather than give up on the board.
            RxState = 0;
            RxPtr = 0;
        }
        if (startsFrame(RxState, C)) {
            RxState = 3;
            RxCount = frameCount(C);
            RxPtr = 0;
        } else if (RxBuffer[0] == 'i' && (C == '\n' || C == '\r')) {
            RxCount = RxPtr + 1;
        }
        RxBuffer[static_cast<std::size_t>(RxPtr)] = C;
        ++RxPtr;
        if (RxPtr >= RxCount + 2) {
            co_await BufferHandler();
        }
    }
}
