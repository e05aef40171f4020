// Opens each port named on the command line as the connector does, prints the connector's
// "Port ... connected" or "Port ... not connected" line for it, and keeps them open until it ends.
// Tests run it inside a private /dev.
#include "board/board_handler.h"

#include <memory>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::unique_ptr<BoardHandler>> boards;
    for (int i = 1; i < argc; ++i) {
        boards.push_back(std::make_unique<BoardHandler>(argv[i]));
    }
    return 0;
}
