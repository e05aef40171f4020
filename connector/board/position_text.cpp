/*
 * Turns the 64 squares into the placement field of a FEN string, then wraps it with the serial
 * number in an ordered JSON update message.
 */
#include "board/board_handler.h"

#include "json/json_layout.h"

#include <nlohmann/json.hpp>

std::string BoardHandler::getFEN() const {
    std::string FEN;
    FEN.reserve(72);
    int blanks = 0;
    const auto flushBlanks = [&] {
        if (blanks > 0) {
            FEN += static_cast<char>('0' + blanks);
            blanks = 0;
        }
    };
    // Walks from index 63 down to 0, closing a rank at each multiple of 8. For example, three
    // empty squares just before that point become "3".
    for (int i = 63; i >= 0; --i) {
        const int value = RxBoard[static_cast<std::size_t>(i)];
        if (value == 0) {
            ++blanks;
        } else {
            flushBlanks();
            FEN += Pieces[static_cast<std::size_t>(value)];
        }
        if (i % 8 == 0) {
            flushBlanks();
            if (i != 0) {
                FEN += '/';
            }
        }
    }
    return FEN;
}

std::string BoardHandler::getBoardUpdate() const {
    nlohmann::ordered_json message;
    message["type"] = "boardUpdate";
    message["serialNumber"] = serialNumber;
    message["fen"] = getFEN();
    return dumpIndent4(message);
}
