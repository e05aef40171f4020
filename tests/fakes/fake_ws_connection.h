#pragma once

#include "service/ws_server.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// An in-memory WebSocket connection: the test scripts what the client sends and how the
// connection ends, and sees every message sent to the client. Everything happens on the test's
// io_context; nothing waits on real time.
class FakeWsConnection final : public WsConnection {
public:
    explicit FakeWsConnection(const boost::asio::any_io_executor& executor)
        : arrivals_(executor, boost::asio::steady_timer::time_point::max()),
          releases_(executor, boost::asio::steady_timer::time_point::max()) {}

    // The client sends a message.
    void deliver(std::string data, bool binary = false) {
        incoming_.push_back(WsMessage{std::move(data), binary});
        arrivals_.cancel();
    }
    // The client closes normally once the messages delivered so far have been taken.
    void closeNormally() {
        closed_ = true;
        arrivals_.cancel();
    }
    // The connection fails once the messages delivered so far have been taken.
    void fail(std::string what) {
        failure_ = std::move(what);
        arrivals_.cancel();
    }

    // A pending receive that cancellation cannot end, as a real read that only closing ends.
    bool receiveIgnoresCancellation = false;
    // Sends record their text, then throw this error's text when set.
    std::optional<std::string> sendFailure;
    // Sends record their text, then wait until released (or cancelled).
    bool holdSends = false;
    void releaseSends() {
        holdSends = false;
        releases_.cancel();
    }

    int receiveCalls = 0;
    bool receivePending = false;
    std::vector<std::shared_ptr<const std::string>> sentMessages;

    std::vector<std::string> sent() const {
        std::vector<std::string> texts;
        for (const auto& message : sentMessages) {
            texts.push_back(*message);
        }
        return texts;
    }

    boost::asio::awaitable<std::optional<WsMessage>> receive() override {
        ++receiveCalls;
        receivePending = true;
        struct PendingFlag {
            bool& flag;
            ~PendingFlag() { flag = false; }
        } pending{receivePending};
        for (;;) {
            if (!incoming_.empty()) {
                WsMessage message = std::move(incoming_.front());
                incoming_.pop_front();
                co_return message;
            }
            if (closed_) {
                co_return std::nullopt;
            }
            if (failure_) {
                throw std::runtime_error(*failure_);
            }
            arrivals_.expires_at(boost::asio::steady_timer::time_point::max());
            boost::system::error_code ignored;
            if (receiveIgnoresCancellation) {
                co_await arrivals_.async_wait(boost::asio::bind_cancellation_slot(
                    boost::asio::cancellation_slot(),
                    boost::asio::redirect_error(boost::asio::use_awaitable, ignored)));
            } else {
                co_await arrivals_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
                co_await throwIfCancelled();
            }
        }
    }

    boost::asio::awaitable<void> send(std::shared_ptr<const std::string> text) override {
        sentMessages.push_back(std::move(text));
        if (sendFailure) {
            throw std::runtime_error(*sendFailure);
        }
        while (holdSends) {
            releases_.expires_at(boost::asio::steady_timer::time_point::max());
            boost::system::error_code ignored;
            co_await releases_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
            co_await throwIfCancelled();
        }
    }

private:
    static boost::asio::awaitable<void> throwIfCancelled() {
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }

    std::deque<WsMessage> incoming_;
    bool closed_ = false;
    std::optional<std::string> failure_;
    boost::asio::steady_timer arrivals_;
    boost::asio::steady_timer releases_;
};
