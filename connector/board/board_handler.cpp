/*
 * Builds a BoardHandler: takes the host name from the environment, opens and configures the serial
 * port through the given opener, and records in connected whether every step succeeded.
 */
#include "board/board_handler.h"

#include "common/console.h"

#include <chrono>
#include <cstdlib>
#include <utility>

// An empty variable is skipped just like an unset one.
std::string hostName() {
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

BoardHandler::BoardHandler(std::string p) : BoardHandler(std::move(p), openSerialPort) {}

BoardHandler::BoardHandler(std::string p, const PortOpener& open) : port(std::move(p)), host(hostName()) {
    try {
        ser = open(port);
        ser->setReadTimeout(std::chrono::seconds(1));
        ser->setWriteTimeout(std::chrono::seconds(1));
        ser->clearDtr();
        say("Port " + port + " connected");
        connected = true;
    } catch (const std::exception&) {
        // A port that opened but could not be configured stays open, yet counts as not connected.
        connected = false;
        say("Port " + port + " not connected");
    }
}
