// Runs board discovery over the ports the system lists, as the connector's start-up does, then
// prints what it left in the board list: "kept " + port + " " + model code, one line per entry.
#include "board/connector_state.h"
#include "common/console.h"
#include "common/task.h"
#include "service/discovery.h"

#include <boost/asio/io_context.hpp>

#include <exception>

int main() {
    options = nlohmann::ordered_json::parse(R"({"Sliding": 3, "FrontPanel": 1, "Brightness": 3})");
    boost::asio::io_context io;
    std::exception_ptr failure;
    TaskHandle::spawn(io.get_executor(), boardListHandler(), [&](std::exception_ptr error) {
        failure = error;
        io.stop();
    });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    for (const auto& board : bl) {
        say("kept " + board->port + " " + board->Hardware);
    }
    return 0;
}
