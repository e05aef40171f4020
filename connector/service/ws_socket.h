#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <functional>
#include <utility>

// The TCP socket under a WebSocket stream. It tells its owner when the stream begins the TCP
// teardown (after the close frames), the one step of a closing connection that Beast starts
// without a word: a connection Beast fails itself (1009, 1002, 1007) goes straight to it, and
// its wait for the peer's TCP close has no time limit of its own.
class WsSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    explicit WsSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }

    // The lowest layer, for Beast and for closing it.
    boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }

    void onTeardown(std::function<void()> callback) { onTeardown_ = std::move(callback); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

    friend void teardown(boost::beast::role_type role, WsSocket& socket, boost::system::error_code& error) {
        socket.notifyTeardown();
        boost::beast::websocket::teardown(role, socket.socket_, error);
    }

    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, WsSocket& socket, Handler&& handler) {
        socket.notifyTeardown();
        boost::beast::websocket::async_teardown(role, socket.socket_, std::forward<Handler>(handler));
    }

private:
    void notifyTeardown() {
        if (onTeardown_) {
            onTeardown_();
        }
    }

    boost::asio::ip::tcp::socket socket_;
    std::function<void()> onTeardown_;
};
