/*
 * Checks a finished reply frame against its two trailing hex digits. When they match, it applies
 * the frame: version and information replies go to identification, a status frame updates the 64
 * squares, and a read or write echo stores a setting. The receive state is reset only after a
 * frame that passes the check.
 */
#include "board/board_handler.h"

namespace {

int hexPair(char high, char low) { return HexValue(high) * 16 + HexValue(low); }

}  // namespace

boost::asio::awaitable<void> BoardHandler::BufferHandler() {
    if (RxPtr <= 2) {
        co_return;
    }
    const auto at = [this](int i) { return RxBuffer[static_cast<std::size_t>(i)]; };
    RxParity = at(0);
    // XOR of every byte but the last two, which hold the check; for example 'v','1' gives
    // 0x76^0x31 = 0x47.
    for (int i = 1; i <= RxPtr - 3; ++i) {
        RxParity ^= at(i);
    }
    RxCheck = HexValue(at(RxPtr - 2));
    if (RxCheck >= 0) {
        RxCheck = RxCheck * 16 + HexValue(at(RxPtr - 1));
    }
    if (RxCheck != RxParity) {
        co_return;
    }
    switch (at(0)) {
        case 'v':
            co_await versionReply();
            break;
        case 'i':
            co_await informationReply();
            break;
        case 's': {
            int changes = 0;
            for (std::size_t Sqr = 0; Sqr < RxBoard.size(); ++Sqr) {
                const auto k = Pieces.find(RxBuffer[Sqr + 1]);
                // A letter missing from Pieces clears the square without counting a change.
                if (k == std::string::npos) {
                    RxBoard[Sqr] = 0;
                } else if (RxBoard[Sqr] != static_cast<int>(k)) {
                    RxBoard[Sqr] = static_cast<int>(k);
                    ++changes;
                }
            }
            if (changes > 0) {
                Changed = true;
            }
            // The first status report lets main send LED data and marks the kept values for
            // sending.
            if (Initial == 0) {
                Initial = 1;
                LedsChanged = true;
            }
            break;
        }
        case 'r':
        case 'w':
            RxAddr = hexPair(at(1), at(2));
            // An address outside the 16 stored settings names nothing: record it, store nothing.
            if (RxAddr >= 0 && RxAddr < static_cast<int>(RxEeprom.size())) {
                RxEeprom[static_cast<std::size_t>(RxAddr)] = hexPair(at(3), at(4));
            }
            break;
        default:
            break;
    }
    RxState = 0;
    RxPtr = 0;
}
