// A WebSocket server for the client tests: WsServer on 127.0.0.1 with handlers chosen by the
// request target, and a line on standard output for what only the server side can see.
//
//   ws_test_server PORT [--ping-interval-ms N] [--ping-timeout-ms N] [--close-timeout-ms N]
//                       [--handshake-timeout-ms N] [--message-deadline-ms N] [--read-budget-bytes N]
//
// Targets: /echo... echoes text (binary as "binary " + hex), then reports how receive() ended
// and what a send after that did; /target... sends the target back and returns; /close returns
// at once; /fail throws; /stall reads nothing until a connection to /release has come, then checks
// the numbered messages until "end"; /flood?n=N sends N messages from each of two tasks, then returns.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/console.h"
#include "service/ws_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Connection = std::shared_ptr<WsConnection>;

namespace {

std::shared_ptr<const std::string> text(std::string value) {
    return std::make_shared<const std::string>(std::move(value));
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    for (const unsigned char byte : bytes) {
        result += digits[byte >> 4];
        result += digits[byte & 0xf];
    }
    return result;
}

asio::awaitable<void> echo(Connection connection) {
    try {
        while (auto message = co_await connection->receive()) {
            auto reply = text(message->binary ? "binary " + hex(message->data) : message->data);
            co_await connection->send(std::move(reply));
        }
        say("receive ended normally");
    } catch (const std::exception& error) {
        say(std::string{"receive ended with error: "} + error.what());
    }
    try {
        auto late = text("too late");
        co_await connection->send(std::move(late));
        say("send after end: no error");
    } catch (const std::exception& error) {
        say(std::string{"send after end threw: "} + error.what());
    }
}

// Opened once by a connection to /release; /stall waits for it, so the test decides when the
// handler starts reading, however slow the machine.
struct StallGate {
    bool open = false;
    std::optional<asio::steady_timer> wake;
};

StallGate& stallGate() {
    static StallGate gate;
    return gate;
}

asio::awaitable<void> waitForRelease() {
    auto& gate = stallGate();
    while (!gate.open) {
        gate.wake.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await gate.wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void release() {
    auto& gate = stallGate();
    gate.open = true;
    if (gate.wake) {
        gate.wake->cancel();
    }
}

// Messages are "<index>:<filler>"; replies once "end" comes with whether all came in order.
asio::awaitable<void> stall(Connection connection) {
    co_await waitForRelease();
    say("stall over");
    std::size_t expected = 0;
    while (auto message = co_await connection->receive()) {
        if (message->data == "end") {
            auto reply = text("received " + std::to_string(expected));
            co_await connection->send(std::move(reply));
            continue;
        }
        if (message->data.substr(0, message->data.find(':')) != std::to_string(expected)) {
            auto reply = text("out of order at " + std::to_string(expected));
            co_await connection->send(std::move(reply));
        }
        ++expected;
    }
}

// Temporaries are kept out of co_await expressions: GCC 12 may destroy them twice.

// Each message: "<call order> <task> <index> " and a filler of the task's letter, some of them
// far above the write limit, so that sends of both tasks wait for the output at once.
asio::awaitable<void> flood(Connection connection, int count) {
    auto order = std::make_shared<int>(0);
    auto sender = [connection, order, count](char task) -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            const std::size_t filler = i % 3 == 0 ? 100000 + i : 10 + i;
            auto message = std::to_string((*order)++) + " " + task + " " + std::to_string(i) + " ";
            message.append(filler, task);
            auto shared = text(std::move(message));
            co_await connection->send(std::move(shared));
        }
    };
    auto first = sender('A');
    auto second = sender('B');
    co_await (std::move(first) && std::move(second));
}

asio::awaitable<void> handle(Connection connection, std::string path) {
    say("handler called with " + path);
    if (path.starts_with("/echo")) {
        co_await echo(connection);
    } else if (path.starts_with("/target")) {
        auto reply = text(path);
        co_await connection->send(std::move(reply));
    } else if (path == "/fail") {
        throw std::runtime_error("handler failed on purpose");
    } else if (path == "/stall") {
        co_await stall(connection);
    } else if (path == "/release") {
        release();
    } else if (path.starts_with("/flood?n=")) {
        const int count = std::stoi(path.substr(9));
        co_await flood(connection, count);
    }
}

std::chrono::milliseconds milliseconds(const char* value) { return std::chrono::milliseconds(std::stol(value)); }

WsSettings settingsFrom(int argc, char** argv) {
    WsSettings settings;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--read-budget-bytes") {
            settings.sharedReadBudgetBytes = std::stoul(argv[i + 1]);
            continue;
        }
        const auto value = milliseconds(argv[i + 1]);
        if (option == "--ping-interval-ms") {
            settings.pingInterval = value;
        } else if (option == "--ping-timeout-ms") {
            settings.pingTimeout = value;
        } else if (option == "--close-timeout-ms") {
            settings.closeTimeout = value;
        } else if (option == "--handshake-timeout-ms") {
            settings.handshakeTimeout = value;
        } else if (option == "--message-deadline-ms") {
            settings.messageDeadline = value;
        } else {
            throw std::invalid_argument("unknown option " + std::string{option});
        }
    }
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc % 2 != 0) {
        std::fputs("usage: ws_test_server PORT [--OPTION VALUE]...\n", stderr);
        return 2;
    }
    asio::io_context context;
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    auto server =
        std::make_unique<WsServer>(context.get_executor(), "127.0.0.1", port, handle, settingsFrom(argc, argv));
    int status = 0;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await server->start();
            say("listening on " + std::to_string(port));
        },
        [&](std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const boost::system::system_error& failure) {
                    say(std::string{"start failed: "} + failure.what());
                } catch (const std::exception& failure) {
                    say(std::string{"start failed with another error: "} + failure.what());
                }
                status = 3;
                context.stop();
            }
        });
    asio::signal_set signals{context, SIGTERM, SIGINT};
    signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });
    context.run();
    server.reset();
    // The gate's timer belongs to the loop: it must go before the loop does, not at exit.
    stallGate().wake.reset();
    return status;
}
