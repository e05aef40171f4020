/*
 * Tests WsServer end to end over loopback, with a real Beast client on a free port. Each test
 * builds a server around a handler coroutine, then runOnLoop runs a client coroutine on the same
 * io_context, in some tests together with a condition that the handler's last step makes true. The
 * handlers record what they see into state held by shared_ptr, which the test checks once the loop
 * is done. The tests cover a port already in use, the receive ending at the client's close, sends
 * that throw after it, the 1000 close after the handler returns, and reading under a small byte
 * limit.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include "fakes/server_test_loop.h"
#include "service/ws_server.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

// Holding the port with another acceptor makes start fail. The failure must come out as
// system_error with address_in_use; ADD_FAILURE catches a start that does not throw.
TEST(WsServer, StartThrowsSystemErrorWhenThePortIsTaken) {
    asio::io_context context;
    const auto port = freePort(context);
    tcp::acceptor holder{context, tcp::endpoint{asio::ip::make_address("127.0.0.1"), port}};
    WsServer server{context.get_executor(), "127.0.0.1", port,
                    [](std::shared_ptr<WsConnection>, std::string) -> asio::awaitable<void> { co_return; }};
    runOnLoop(context, [&]() -> asio::awaitable<void> {
        try {
            co_await server.start();
            ADD_FAILURE() << "start() did not throw";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), asio::error::address_in_use);
        }
    });
}

// Shared by pointer with the handler, so it outlives the coroutine and can be read after the loop.
struct Seen {
    std::string path;
    std::vector<std::string> messages;
    bool ended = false;
    std::string sendAfterEnd;
};

// Receive yields the client's messages in order, then an empty result at the client's close, after
// which a send throws.
TEST(WsServer, ReceiveEndsAtTheClientsCloseAndLaterSendsThrow) {
    asio::io_context context;
    const auto port = freePort(context);
    auto seen = std::make_shared<Seen>();
    WsServer server{context.get_executor(), "127.0.0.1", port,
                    [seen](std::shared_ptr<WsConnection> connection, std::string path) -> asio::awaitable<void> {
                        seen->path = path;
                        while (auto message = co_await connection->receive()) {
                            seen->messages.push_back(message->data);
                        }
                        seen->ended = true;
                        try {
                            auto text = std::make_shared<const std::string>("late");
                            co_await connection->send(std::move(text));
                        } catch (const std::exception& error) {
                            seen->sendAfterEnd = error.what();
                        }
                    }};
    runOnLoop(
        context,
        [&]() -> asio::awaitable<void> {
            co_await server.start();
            websocket::stream<tcp::socket> client{context};
            co_await client.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                       asio::use_awaitable);
            // The query and its percent-encoding must reach the handler untouched, as the check on
            // the path below shows.
            co_await client.async_handshake("127.0.0.1", "/any/Path?q=%41", asio::use_awaitable);
            const std::string one{"one"};
            const std::string two{"two"};
            co_await client.async_write(asio::buffer(one), asio::use_awaitable);
            co_await client.async_write(asio::buffer(two), asio::use_awaitable);
            co_await client.async_close(websocket::close_code::normal, asio::use_awaitable);
        },
        [&] { return !seen->sendAfterEnd.empty(); });
    EXPECT_EQ(seen->path, "/any/Path?q=%41");
    EXPECT_EQ(seen->messages, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(seen->ended);
}

// The handler returns right after its five 40000-byte sends, yet the client reads all five before
// the close frame arrives. The close therefore waits for the queued output, and it carries code
// 1000 with an empty reason.
TEST(WsServer, HandlerReturnClosesWith1000AfterItsMessagesWentOut) {
    asio::io_context context;
    const auto port = freePort(context);
    WsServer server{context.get_executor(), "127.0.0.1", port,
                    [](std::shared_ptr<WsConnection> connection, std::string) -> asio::awaitable<void> {
                        for (int i = 0; i < 5; ++i) {
                            auto text = std::make_shared<const std::string>(std::string(40000, char('a' + i)));
                            co_await connection->send(std::move(text));
                        }
                    }};
    runOnLoop(context, [&]() -> asio::awaitable<void> {
        co_await server.start();
        websocket::stream<tcp::socket> client{context};
        co_await client.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        co_await client.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        for (int i = 0; i < 5; ++i) {
            boost::beast::flat_buffer buffer;
            co_await client.async_read(buffer, asio::use_awaitable);
            const std::string expected(40000, char('a' + i));
            EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), expected);
        }
        boost::beast::flat_buffer buffer;
        // as_tuple returns the closed error as a value instead of throwing it, so the close code
        // can be checked.
        const auto [error, bytes] = co_await client.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(error, websocket::error::closed);
        EXPECT_EQ(client.reason().code, websocket::close_code::normal);
        EXPECT_TRUE(client.reason().reason.empty());
    });
}

// A byte limit below the largest message: with nothing queued the server still reads, so the
// messages come through one at a time.
TEST(WsServer, ReadsWithNothingQueuedWhenTheByteLimitIsBelowTheLargestMessage) {
    asio::io_context context;
    const auto port = freePort(context);
    WsSettings settings;
    // The limit is below the 5000-byte message sent later.
    settings.maxQueuedBytes = 1000;
    WsServer server{context.get_executor(), "127.0.0.1", port,
                    [](std::shared_ptr<WsConnection> connection, std::string) -> asio::awaitable<void> {
                        while (auto message = co_await connection->receive()) {
                            auto echo = std::make_shared<const std::string>(std::move(message->data));
                            co_await connection->send(std::move(echo));
                        }
                    },
                    settings};
    runOnLoop(context, [&]() -> asio::awaitable<void> {
        co_await server.start();
        websocket::stream<tcp::socket> client{context};
        co_await client.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        co_await client.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        // Each message is echoed and read back before the next is sent, so only one is ever
        // queued.
        for (const std::string& text : {std::string("small"), std::string(5000, 'b')}) {
            co_await client.async_write(asio::buffer(text), asio::use_awaitable);
            boost::beast::flat_buffer buffer;
            co_await client.async_read(buffer, asio::use_awaitable);
            EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), text);
        }
        // The close ends the handler's receive loop, so the handler returns and the client
        // coroutine can finish.
        co_await client.async_close(websocket::close_code::normal, asio::use_awaitable);
    });
}

}  // namespace
