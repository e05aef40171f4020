// The server's own end of accepted connections, read and set from within the test process, where
// the server runs: its descriptor is found among the process's own (Linux).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "fakes/server_test_loop.h"
#include "service/ws_server.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

// The server's own end of the TCP connection whose client end is `client`: a descriptor of this
// process, since the server runs in it. -1 while the server has not accepted it.
int serverSideOf(const tcp::socket& client) {
    const auto clientEnd = client.local_endpoint();
    const auto serverEnd = client.remote_endpoint();
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || local.sin_family != AF_INET) {
            continue;
        }
        if (ntohs(local.sin_port) == serverEnd.port() && ntohs(peer.sin_port) == clientEnd.port()) {
            return fd;
        }
    }
    return -1;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer{co_await asio::this_coro::executor, duration};
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(WsServerEnd, AcceptedConnectionsHaveNagleOffBeforeTheHandshake) {
    asio::io_context context;
    const auto port = freePort(context);
    WsServer server{context.get_executor(), "127.0.0.1", port,
                    [](std::shared_ptr<WsConnection>, std::string) -> asio::awaitable<void> { co_return; }};
    runOnLoop(context, [&]() -> asio::awaitable<void> {
        co_await server.start();
        // A plain TCP connection that never sends its opening handshake.
        tcp::socket client{context};
        co_await client.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        int serverSide = -1;
        for (int i = 0; i < 200 && serverSide < 0; ++i) {
            co_await pause(std::chrono::milliseconds(10));
            serverSide = serverSideOf(client);
        }
        EXPECT_GE(serverSide, 0) << "the server did not accept the connection";
        if (serverSide >= 0) {
            int noDelay = 0;
            socklen_t size = sizeof noDelay;
            EXPECT_EQ(::getsockopt(serverSide, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
            EXPECT_NE(noDelay, 0);
        }
        int clientNoDelay = 1;
        socklen_t size = sizeof clientNoDelay;
        ::getsockopt(client.native_handle(), IPPROTO_TCP, TCP_NODELAY, &clientNoDelay, &size);
        EXPECT_EQ(clientNoDelay, 0) << "the probe must tell the two ends apart";
    });
}

// The bytes waiting in a socket's receive queue (SIOCINQ) or send queue (SIOCOUTQ).
int queuedBytes(int fd, unsigned long which) {
    int bytes = -1;
    ::ioctl(fd, which, &bytes);
    return bytes;
}

// Reset by the peer, or already closed by the server (nothing else opens descriptors meanwhile).
bool connectionClosed(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == TCP_CLOSE;
}

asio::awaitable<void> waitUntil(const std::function<bool()>& condition) {
    while (!condition()) {
        co_await pause(std::chrono::milliseconds(5));
    }
}

struct AfterReset {
    int serverSide = -1;
    bool go = false;
    bool sent = false;
    bool reset = false;
    std::string laterSendError;
    std::size_t received = 0;
    std::string receiveEnd;
    bool done = false;
};

asio::awaitable<void> waitFor(const bool& flag) {
    while (!flag) {
        co_await pause(std::chrono::milliseconds(10));
    }
}

// The client sends more messages than the server reads ahead (its reader pauses), reads nothing
// itself, and resets the connection while a write is stuck: the write fails while no read is
// pending. A send after that must fail, not vanish.
TEST(WsServerEnd, SendsFailOnceAWriteHasFailedWhileTheReaderWasPaused) {
    asio::io_context context;
    const auto port = freePort(context);
    auto seen = std::make_shared<AfterReset>();
    WsServer server{context.get_executor(), "127.0.0.1", port,
                    [seen](std::shared_ptr<WsConnection> connection, std::string) -> asio::awaitable<void> {
                        co_await waitFor(seen->go);
                        // More than the socket takes, less than the output limit: every send
                        // returns while the last writes wait for the client.
                        for (int i = 0; i < 40; ++i) {
                            auto reply = std::make_shared<const std::string>(std::string(1024, 'r'));
                            co_await connection->send(std::move(reply));
                        }
                        seen->sent = true;
                        co_await waitFor(seen->reset);
                        // The reset has reached the socket; the failed write's completion, which
                        // the loop runs with the socket's event, comes before this wait's end.
                        co_await waitUntil([&] { return connectionClosed(seen->serverSide); });
                        co_await pause(std::chrono::milliseconds(10));
                        try {
                            auto later = std::make_shared<const std::string>("later");
                            co_await connection->send(std::move(later));
                        } catch (const std::exception& error) {
                            seen->laterSendError = error.what();
                        }
                        try {
                            while (co_await connection->receive()) {
                                ++seen->received;
                            }
                            seen->receiveEnd = "normal end";
                        } catch (const std::exception& error) {
                            seen->receiveEnd = error.what();
                        }
                        seen->done = true;
                    }};
    runOnLoop(
        context,
        [&]() -> asio::awaitable<void> {
            co_await server.start();
            websocket::stream<tcp::socket> client{context};
            client.next_layer().open(tcp::v4());
            client.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
            co_await client.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                       asio::use_awaitable);
            co_await client.async_handshake("127.0.0.1", "/", asio::use_awaitable);
            // A small send buffer on the server's end too, so that 40 KiB fill both.
            const int serverSide = serverSideOf(client.next_layer());
            seen->serverSide = serverSide;
            EXPECT_GE(serverSide, 0);
            if (serverSide < 0) {
                co_return;
            }
            const int small = 4096;
            ::setsockopt(serverSide, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            // Longer than Beast reads ahead, so that what the server has not read stays in its
            // socket: 8 messages' worth once its reader has taken 32 and paused.
            const std::string message(2000, 'q');
            for (int i = 0; i < 40; ++i) {
                co_await client.async_write(asio::buffer(message), asio::use_awaitable);
            }
            const int frameBytes = static_cast<int>(message.size()) + 8;  // header and mask key
            co_await waitUntil([&] {
                return queuedBytes(client.next_layer().native_handle(), SIOCOUTQ) == 0 &&
                       queuedBytes(serverSide, SIOCINQ) <= 8 * frameBytes;
            });
            seen->go = true;
            // Its replies fill both sockets, and the rest waits in the server's own queue.
            co_await waitUntil([&] { return seen->sent && queuedBytes(serverSide, SIOCOUTQ) > 0; });
            client.next_layer().set_option(asio::socket_base::linger(true, 0));
            client.next_layer().close();
            seen->reset = true;
        },
        [&] { return seen->done; });
    EXPECT_EQ(seen->laterSendError, "the WebSocket connection is closed");
    EXPECT_EQ(seen->received, 32u) << "the server read on: its reader had not paused at the reset";
    EXPECT_NE(seen->receiveEnd.find("the WebSocket connection failed"), std::string::npos) << seen->receiveEnd;
}

}  // namespace
