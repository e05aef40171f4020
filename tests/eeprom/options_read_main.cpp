// Runs the connector's options reading alone, as the start-up does: the option lines on standard
// output, then the checked object on one more line; an error ends it with a description on
// standard error and status 1.
#include "board/connector_state.h"
#include "service/options.h"

#include <exception>
#include <iostream>

int main() {
    try {
        optionsRead();
    } catch (const std::exception& error) {
        std::cerr << "Error reading Options.json: " << error.what() << '\n';
        return 1;
    }
    std::cout << options.dump() << '\n';
    return 0;
}
