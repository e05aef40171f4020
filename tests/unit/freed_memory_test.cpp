/*
 * Checks that WsServer asks for heap memory to be given back when a connection frees large buffers
 * without handling any request. Each test runs the server and a raw Beast websocket client on one
 * io_context through runOnLoop. It reads heapReturnCount before starting and ends on the condition
 * that this count has grown. One test has the client drain eight 40000-byte replies while the
 * connection stays open. The other has the client send one large message and then close.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "fakes/server_test_loop.h"
#include "service/freed_memory.h"
#include "service/ws_server.h"

#include <cstddef>
#include <memory>
#include <string>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

constexpr int kMessages = 8;
constexpr std::size_t kMessageBytes = 40000;  // all of them well over what a return waits for

// Memory that a connection frees without any request being handled must be given back too:
// replies that a client has read at last, and a connection that has ended.
TEST(FreedMemory, DrainedSendQueueIsGivenBack) {
    asio::io_context context;
    const auto port = freePort(context);
    WsServer server{context.get_executor(), "127.0.0.1", port,
                    [](std::shared_ptr<WsConnection> connection, std::string) -> asio::awaitable<void> {
                        // The handler queues every reply first, then keeps the connection alive by
                        // receiving until receive reports the end.
                        for (int i = 0; i < kMessages; ++i) {
                            auto text = std::make_shared<const std::string>(kMessageBytes, 'r');
                            co_await connection->send(std::move(text));
                        }
                        while (co_await connection->receive()) {
                        }
                    }};
    // The baseline is taken before the server starts, so the final check compares against a count
    // from before any traffic.
    const std::size_t before = heapReturnCount();
    websocket::stream<tcp::socket> client{context};
    runOnLoop(
        context,
        [&]() -> asio::awaitable<void> {
            co_await server.start();
            co_await client.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                       asio::use_awaitable);
            co_await client.async_handshake("127.0.0.1", "/", asio::use_awaitable);
            // The client reads every reply so that the server's send queue empties completely.
            for (int i = 0; i < kMessages; ++i) {
                boost::beast::flat_buffer buffer;
                co_await client.async_read(buffer, asio::use_awaitable);
            }
        },
        // The connection stays open: only the drained queue can have asked for the return.
        [&] { return heapReturnCount() > before; });
}

TEST(FreedMemory, EndedConnectionIsGivenBack) {
    asio::io_context context;
    const auto port = freePort(context);
    WsServer server{context.get_executor(), "127.0.0.1", port,
                    [](std::shared_ptr<WsConnection> connection, std::string) -> asio::awaitable<void> {
                        while (co_await connection->receive()) {
                        }
                    }};
    const std::size_t before = heapReturnCount();
    runOnLoop(
        context,
        [&]() -> asio::awaitable<void> {
            co_await server.start();
            websocket::stream<tcp::socket> client{context};
            co_await client.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                       asio::use_awaitable);
            co_await client.async_handshake("127.0.0.1", "/", asio::use_awaitable);
            // This is one message of kMessages * kMessageBytes = 320000 bytes, which the handler
            // receives and does nothing with.
            const std::string text(kMessages * kMessageBytes, 'm');
            co_await client.async_write(asio::buffer(text), asio::use_awaitable);
            // The normal close ends the connection, so the freed buffers of a finished connection
            // are what the check waits on.
            co_await client.async_close(websocket::close_code::normal, asio::use_awaitable);
        },
        [&] { return heapReturnCount() > before; });
}

}  // namespace
