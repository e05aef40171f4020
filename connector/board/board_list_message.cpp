/*
 * Turns the shared board list into one boardList JSON message, with each board's features object
 * chosen by its Hardware name. ordered_json keeps the keys in insertion order in the indented
 * output.
 */
#include "board/board_list_message.h"

#include "board/connector_state.h"
#include "json/json_layout.h"

#include <nlohmann/json.hpp>

namespace {

// "kadem", "QD" and "zr44" give lightCorners true and display false, "RM" gives both true, and any
// other name gives an empty object.
nlohmann::ordered_json features(const std::string& Hardware) {
    nlohmann::ordered_json flags = nlohmann::ordered_json::object();
    if (Hardware == "kadem" || Hardware == "QD" || Hardware == "zr44") {
        flags["lightCorners"] = true;
        flags["display"] = false;
    } else if (Hardware == "RM") {
        flags["lightCorners"] = true;
        flags["display"] = true;
    }
    return flags;
}

}  // namespace

std::string makeBoardListMessage() {
    nlohmann::ordered_json boardList = nlohmann::ordered_json::array();
    const std::size_t count = bl.size();
    for (std::size_t i = 0; i < count; ++i) {
        BoardHandler& board = *bl.at(i);
        if (!board.connected || board.Hardware.empty()) {
            continue;
        }
        board.listed = true;
        nlohmann::ordered_json boardData;
        boardData["serialNumber"] = board.serialNumber;
        boardData["fen"] = board.getFEN();
        boardData["features"] = features(board.Hardware);
        boardList.push_back(std::move(boardData));
    }
    nlohmann::ordered_json message;
    message["type"] = "boardList";
    message["boards"] = std::move(boardList);
    return dumpIndent4(message);
}
