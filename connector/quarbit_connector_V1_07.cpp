// Start-up and shutdown of the connector.
#include "board/connector_state.h"
#include "common/background_console.h"
#include "common/console.h"
#include "common/error_text.h"
#include "common/task.h"
#include "platform/broken_pipe.h"
#include "platform/console_interrupt.h"
#include "platform/console_output.h"
#include "platform/descriptor_limit.h"
#include "platform/standard_streams.h"
#include "service/discovery.h"
#include "service/options.h"
#include "service/ws_handler.h"
#include "service/ws_server.h"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <string>

namespace asio = boost::asio;

namespace {

// Runs the loop until `operation` has completed, then hands back its error, if any. Tasks
// already started run meanwhile; none runs once this returns.
void runToCompletion(asio::io_context& loop, asio::awaitable<void> operation) {
    bool done = false;
    std::exception_ptr error;
    TaskHandle::spawn(loop.get_executor(), std::move(operation), [&](std::exception_ptr e) {
        done = true;
        error = e;
    });
    // A loop that ran out of work counts as stopped and runs nothing until restarted.
    loop.restart();
    while (!done) {
        loop.run_one();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void cancelBoardTasks() {
    try {
        for (const auto& board : bl) {
            board->Task.cancel();
        }
    } catch (const std::exception& error) {
        say("Problem cancelling board list task(s): " + errorText(error));
    }
}

int serve(asio::io_context& loop, WsServer& start_server) {
    try {
        runToCompletion(loop, start_server.start());
        loop.restart();
        loop.run();
    } catch (const std::exception& error) {
        say("Ending due to error: " + errorText(error));
        cancelBoardTasks();
        loop.stop();
    }
    return 0;
}

}  // namespace

int main() {
    try {
        openClosedStandardStreams();
    } catch (const std::exception& error) {
        // Lost where standard error is closed too: nothing else may take its number.
        sayOnStandardError(std::string("quarbit_connector_V1_07: ") + error.what());
        return 1;
    }
    ignoreBrokenPipe();
    endOnConsoleInterrupt();
    // Outlives everything that may say a line; every return below waits a bounded time for the
    // lines still buffered.
    const BackgroundConsole console(writeConsoleLine, startThreadWithoutEndingSignals);
    try {
        say("Varrondel Quarbit Connector V1.07");
        raiseDescriptorLimit();
        optionsRead();
        asio::io_context loop(1);
        // `hub` and `bl` are the process-wide objects in connector_state; they start empty.
        runToCompletion(loop, boardListHandler());
        WsServer start_server(loop.get_executor(), "127.0.0.1", 1982, wsHandler);
        return serve(loop, start_server);
    } catch (const std::exception& error) {
        sayOnStandardError(std::string("quarbit_connector_V1_07: ") + error.what());
        return 1;
    }
}
