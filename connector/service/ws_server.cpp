/*
 * Listens on a TCP address and starts a session for each accepted socket. Impl is shared between
 * the WsServer and the accept loop. The destructor only closes the acceptor; the loop returns once
 * its pending accept completes, which releases its share. Every session gets the same handler,
 * settings and read budget, so the budget bounds received bytes across all connections.
 */
#include "service/ws_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/listen_address_option.h"
#include "service/read_budget.h"
#include "service/ws_session.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace asio = boost::asio;
using asio::ip::tcp;

struct WsServer::Impl {
    Impl(const asio::any_io_executor& executor, std::string host, std::uint16_t port, WsHandler handler,
         WsSettings settings)
        : host(std::move(host)),
          port(port),
          handler(std::make_shared<const WsHandler>(std::move(handler))),
          settings(settings),
          budget(std::make_shared<ReadBudget>(settings.sharedReadBudgetBytes)),
          acceptor(executor) {}

    // A second call throws instead of reopening. make_address throws for a host that is not a
    // numeric address.
    void listen() {
        if (acceptor.is_open()) {
            throw std::logic_error("the WebSocket server is already listening");
        }
        const tcp::endpoint endpoint{asio::ip::make_address(host), port};
        acceptor.open(endpoint.protocol());
        // Applied between open and bind, so the option is already in place when the address is
        // bound.
        setListenAddressOption(acceptor);
        acceptor.bind(endpoint);
        acceptor.listen();
    }

    static asio::awaitable<void> acceptConnections(std::shared_ptr<Impl> self) {
        for (;;) {
            auto [error, socket] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // Checked before the error: closing the acceptor completes the pending accept with an
            // error, and that must end the loop rather than lead to the retry pause.
            if (!self->acceptor.is_open()) {
                co_return;  // the server is gone
            }
            if (error) {
                // Such as running out of file descriptors: try again soon rather than spin.
                asio::steady_timer pause{self->acceptor.get_executor(), std::chrono::milliseconds(100)};
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            // Beast writes a message longer than its write buffer as several frames: with Nagle's
            // algorithm on, each frame after the first would wait for the client's delayed ACK.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // The session keeps itself alive: start() passes shared_from_this() into its own
            // coroutine, so this temporary pointer can be dropped here.
            std::make_shared<WsSession>(std::move(socket), self->settings, self->handler, self->budget)->start();
        }
    }

    const std::string host;
    const std::uint16_t port;
    const std::shared_ptr<const WsHandler> handler;
    const WsSettings settings;
    // What received messages hold, across all connections.
    const std::shared_ptr<ReadBudget> budget;
    tcp::acceptor acceptor;
};

WsServer::WsServer(const asio::any_io_executor& executor, std::string host, std::uint16_t port, WsHandler handler,
                   WsSettings settings)
    : impl_(std::make_shared<Impl>(executor, std::move(host), port, std::move(handler), settings)) {}

WsServer::~WsServer() {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

asio::awaitable<void> WsServer::start() {
    impl_->listen();
    // Detached. The loop holds its own share of Impl, so it runs on after start returns and after
    // the server is destroyed, until the acceptor is closed.
    asio::co_spawn(impl_->acceptor.get_executor(), Impl::acceptConnections(impl_), asio::detached);
    co_return;
}
