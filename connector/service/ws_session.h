#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/wake_up.h"
#include "service/read_budget.h"
#include "service/ws_refusal.h"
#include "service/ws_server.h"
#include "service/ws_settings.h"
#include "service/ws_socket.h"

#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>

// One client connection from its opening handshake to its end. Besides the handler's tasks it
// runs a reader (the one read in flight: Beast answers pings and sees pongs and close frames only
// while a read is pending), a chain of writes (the one write in flight, in the order of the sends), the
// keep-alive, the deadline of the message being read and, once closing has begun, a watchdog that
// closes the TCP socket after a time-out.
// Every operation holds the session until it completes, and nothing stops a Beast operation but
// closing the socket: a cancelled Beast read leaves the stream unusable.
class WsSession final : public WsConnection, public std::enable_shared_from_this<WsSession> {
public:
    // `budget` is shared by all connections of the server.
    WsSession(boost::asio::ip::tcp::socket socket, const WsSettings& settings,
              std::shared_ptr<const WsHandler> handler, std::shared_ptr<ReadBudget> budget);

    // Runs the connection on the socket's executor; the session lives until the connection ends.
    void start();

    boost::asio::awaitable<std::optional<WsMessage>> receive() override;
    boost::asio::awaitable<void> send(std::shared_ptr<const std::string> text) override;

private:
    using Stream = boost::beast::websocket::stream<WsSocket>;

    boost::asio::awaitable<void> run(std::shared_ptr<WsSession> self);
    // The request target when the connection is open, nothing when it was refused or lost.
    boost::asio::awaitable<std::optional<std::string>> openingHandshake();
    boost::asio::awaitable<void> refuse(WsRefusalResponse response);
    void configureStream(const WsUpgradeRequest& request);

    // The reader: reads the next message unless enough wait untaken, then it pauses until the
    // handler takes one or the connection closes. A message is read in pieces into the string
    // that becomes the received message; before the string grows, the shared budget must have
    // room for it, or the reader waits (also paused).
    void readNextMessage();
    void resumeReading();
    void readPiece();
    void growAndRead(std::size_t capacity, std::size_t piece);
    void onReadSome(const boost::system::error_code& error, std::size_t bytes);
    void dropMessageBeingRead();
    // The message's deadline counts reading time only: it stops while the connection waits for
    // room, and so does the wait for a pong, which may come behind the bytes left unread.
    void startMessageClock();
    void runMessageClock(std::chrono::steady_clock::duration left);
    void pauseForRoom();
    void resumeAfterRoom();
    void stopMessageClock();
    void onMessageClock();
    void awaitPong(std::chrono::steady_clock::duration timeout);
    void dropQueue();
    // Starts the next queued write unless one is in flight; ends writing once closing has begun.
    void pumpWrites();
    void onWritten(const boost::system::error_code& error);
    void stopWriter();
    // The keep-alive: a ping after each quiet interval, a failed connection when its pong is late.
    void awaitPingTime();
    void onPingTime();
    void onPingSent(const boost::system::error_code& error, const std::string& payload);
    void onPongTimeOver();

    void onControlFrame(boost::beast::websocket::frame_type kind, boost::beast::string_view payload);
    void onHandlerEnd(bool failed);
    void onReadEnd(const boost::system::error_code& error);
    void failConnection(const std::string& why, boost::beast::websocket::close_code code);
    void startClose(boost::beast::websocket::close_code code);
    void onClosingBegun();
    void armWatchdog();
    void closeSocket();
    void wakeEveryone();
    bool canSend() const;
    bool incomingFull() const;
    bool keepAliveStopped() const;
    // Keeps the most held at once, noted as freed when the connection ends.
    void noteHeld();

    const WsSettings settings_;
    const std::shared_ptr<const WsHandler> handler_;
    Stream ws_;
    boost::asio::steady_timer handshakeDeadline_;
    boost::asio::steady_timer watchdog_;
    boost::asio::steady_timer keepAliveTimer_;
    boost::asio::steady_timer messageClock_;
    WakeUp incomingWake_;
    WakeUp drainedWake_;
    ReadBudget::Account budget_;
    // The message being read and what of it the budget holds (its string's capacity).
    std::string reading_;
    std::size_t readingHeld_ = 0;
    std::size_t readingSize_ = 0;  // bytes read into it so far
    // When the message's deadline passes while it is read, and what is left of it while the
    // connection waits for room; neither before its first bytes.
    std::optional<std::chrono::steady_clock::time_point> messageDue_;
    std::optional<std::chrono::steady_clock::duration> messageTimeLeft_;
    // Its deadline passed and its room went back; the read still pending into it drops what it gets.
    bool messageAbandoned_ = false;

    struct Received {
        WsMessage message;
        std::size_t held;  // what the budget holds for it
    };
    // Lists, not deques: an empty deque still holds a block of its own, and a thousand idle
    // connections keep these queues empty nearly all the time.
    std::list<Received> incoming_;
    std::size_t incomingBytes_ = 0;
    std::list<std::shared_ptr<const std::string>> outgoing_;
    std::size_t outgoingBytes_ = 0;
    std::size_t writtenSinceEmpty_ = 0;  // noted as freed when the send queue drains
    std::size_t mostHeld_ = 0;           // in messages read, waiting and to send, at once
    // What receive() gives once the queue is empty: a null error for a normal close.
    std::optional<std::exception_ptr> end_;
    // The payload of the ping that went out (its completion ran) and whose pong is awaited.
    std::optional<std::string> awaitedPong_;
    unsigned pingCount_ = 0;
    bool pingInFlight_ = false;      // a ping started and its completion has not run yet
    bool pongWaitDeferred_ = false;  // its time ran out while the connection waited for room
    bool handlerDone_ = false;
    bool readerPaused_ = false;
    // A close frame went out or came in, Beast tears the connection down, or a write failed.
    bool closing_ = false;
    bool writing_ = false;  // a write is in flight
    bool writerStopped_ = false;
    bool finished_ = false;  // the reader has ended: nothing more happens on the socket
};
