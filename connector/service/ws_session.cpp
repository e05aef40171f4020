#include "service/ws_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include "service/freed_memory.h"
#include "service/ws_deflate.h"
#include "service/ws_handshake.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

// The first piece of every message: the read an idle connection keeps pending holds no more.
constexpr std::size_t kFirstPieceBytes = 256;
// A short message keeps no more than this of the string it was read into.
constexpr std::size_t kMaxSpareBytes = 4096;

// The capacity of the string for `piece` more bytes after `size`: half as much again each time,
// up to the largest message, so that a long message is copied a few times, not once per piece.
std::size_t grownCapacity(std::size_t size, std::size_t piece, std::size_t maxMessage) {
    return std::max(size + piece, std::min(size + size / 2, maxMessage));
}

std::runtime_error closedError() { return std::runtime_error("the WebSocket connection is closed"); }

// A request that arrived but is not HTTP we can read; other read errors are a lost connection.
bool isMalformedRequest(const error_code& error) {
    return error.category() == http::make_error_code(http::error::end_of_stream).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

bool isNormalClose(websocket::close_code code) {
    return code == websocket::close_code::normal || code == websocket::close_code::going_away;
}

// What the end of reading tells the handler. Not an operation_aborted: that one would read as
// a cancellation of the handler's own task.
std::exception_ptr readEnd(const error_code& error, const websocket::close_reason& reason) {
    if (error == websocket::error::closed) {
        if (isNormalClose(static_cast<websocket::close_code>(reason.code))) {
            return nullptr;
        }
        return std::make_exception_ptr(
            std::runtime_error("the WebSocket connection closed with code " + std::to_string(reason.code)));
    }
    return std::make_exception_ptr(std::runtime_error("the WebSocket connection failed: " + error.message()));
}

}  // namespace

WsSession::WsSession(asio::ip::tcp::socket socket, const WsSettings& settings, std::shared_ptr<const WsHandler> handler,
                     std::shared_ptr<ReadBudget> budget)
    : settings_(settings),
      handler_(std::move(handler)),
      ws_(std::move(socket)),
      handshakeDeadline_(ws_.get_executor()),
      watchdog_(ws_.get_executor()),
      keepAliveTimer_(ws_.get_executor()),
      messageClock_(ws_.get_executor()),
      incomingWake_(ws_.get_executor()),
      drainedWake_(ws_.get_executor()),
      budget_(std::move(budget), ws_.get_executor()) {}

void WsSession::start() { asio::co_spawn(ws_.get_executor(), run(shared_from_this()), asio::detached); }

asio::awaitable<void> WsSession::run(std::shared_ptr<WsSession> self) {
    auto target = co_await openingHandshake();
    if (!target) {
        co_return;
    }
    readNextMessage();
    awaitPingTime();
    bool failed = false;
    try {
        // Named, not temporaries: GCC 12 may destroy temporaries of a co_await expression twice.
        std::shared_ptr<WsConnection> connection = self;
        auto handling = (*handler_)(std::move(connection), std::move(*target));
        co_await std::move(handling);
    } catch (...) {
        failed = true;
    }
    onHandlerEnd(failed);
}

asio::awaitable<std::optional<std::string>> WsSession::openingHandshake() {
    handshakeDeadline_.expires_after(settings_.handshakeTimeout);
    handshakeDeadline_.async_wait([self = shared_from_this()](const error_code& error) {
        if (!error) {
            self->closeSocket();
        }
    });

    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings_.maxRequestHeaderBytes));
    const auto [readError, bytes] = co_await http::async_read(ws_.next_layer(), buffer, parser, tupled);
    if (readError) {
        if (isMalformedRequest(readError)) {
            const HandshakeRefusal why{http::status::bad_request, "invalid HTTP request"};
            auto response = refusalResponse(why, std::chrono::system_clock::now());
            co_await refuse(std::move(response));
        } else {
            handshakeDeadline_.cancel();
            closeSocket();
        }
        co_return std::nullopt;
    }

    auto request = parser.release();
    std::optional<WsRefusalResponse> refusal;
    try {
        if (const auto why = checkOpeningHandshake(request)) {
            refusal = refusalResponse(*why, std::chrono::system_clock::now());
        } else {
            normalizeOpeningHandshake(request);
            configureStream(request);
        }
    } catch (const std::exception&) {
        refusal = serverErrorResponse(std::chrono::system_clock::now());
    }
    if (refusal) {
        auto response = std::move(*refusal);
        co_await refuse(std::move(response));
        co_return std::nullopt;
    }

    const auto [acceptError] = co_await ws_.async_accept(request, tupled);
    handshakeDeadline_.cancel();
    if (acceptError) {
        closeSocket();
        co_return std::nullopt;
    }
    co_return std::string{request.target()};
}

asio::awaitable<void> WsSession::refuse(WsRefusalResponse response) {
    const auto [writeError, written] = co_await http::async_write(ws_.next_layer(), response, tupled);
    auto& socket = ws_.next_layer().next_layer();
    if (!writeError) {
        // Closing with unread request bytes would reset the connection and could take the
        // answer with it: half-close and let the client close first (the deadline still runs).
        error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        std::array<char, 1024> scratch{};
        for (;;) {
            const auto [error, count] = co_await socket.async_read_some(asio::buffer(scratch), tupled);
            if (error) {
                break;
            }
        }
    }
    handshakeDeadline_.cancel();
    closeSocket();
}

void WsSession::configureStream(const WsUpgradeRequest& request) {
    ws_.set_option(deflateSettingsFor(request));
    // With compression Beast keeps a write buffer per connection: our messages fit a small one
    // (a longer one goes out in several frames).
    ws_.write_buffer_bytes(settings_.writeBufferBytes);
    // Beast's own time-outs drop the socket without a close frame and count any byte as alive.
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.read_message_max(settings_.maxMessageBytes);
    ws_.control_callback(
        [this](websocket::frame_type kind, beast::string_view payload) { onControlFrame(kind, payload); });
    ws_.next_layer().onTeardown([this] {
        onClosingBegun();
        armWatchdog();  // again: now for the client's TCP close
    });
}

asio::awaitable<std::optional<WsMessage>> WsSession::receive() {
    for (;;) {
        if (handlerDone_) {
            co_return std::nullopt;
        }
        if (!incoming_.empty()) {
            auto received = std::move(incoming_.front());
            incoming_.pop_front();
            incomingBytes_ -= received.message.data.size();
            budget_.giveBack(received.held);
            resumeReading();
            co_return std::move(received.message);
        }
        if (end_) {
            if (*end_) {
                std::rethrow_exception(*end_);
            }
            co_return std::nullopt;
        }
        co_await incomingWake_.wait();
    }
}

asio::awaitable<void> WsSession::send(std::shared_ptr<const std::string> text) {
    if (!text) {
        throw std::invalid_argument("no message to send");
    }
    if (!canSend()) {
        throw closedError();
    }
    outgoingBytes_ += text->size();
    outgoing_.push_back(std::move(text));
    noteHeld();
    pumpWrites();
    while (outgoingBytes_ > settings_.writeLimitBytes) {
        if (writerStopped_) {
            throw closedError();
        }
        co_await drainedWake_.wait();
    }
}

void WsSession::readNextMessage() {
    if (incomingFull() && !closing_ && !handlerDone_) {
        readerPaused_ = true;
        return;
    }
    readPiece();
}

void WsSession::resumeReading() {
    if (readerPaused_) {
        readerPaused_ = false;
        readNextMessage();
    } else if (budget_.waiting()) {
        // Asked again: its place in the wait may have changed (nothing queued now), or the
        // connection is closing and reads on without asking.
        budget_.cancelRequest();
        readPiece();
    }
}

void WsSession::readPiece() {
    if (readingHeld_ > readingSize_) {  // room left in the string: read into that first
        growAndRead(readingHeld_, std::min(readingHeld_ - readingSize_, settings_.readPieceBytes));
        return;
    }
    const bool first = readingSize_ == 0;
    const std::size_t piece = first ? kFirstPieceBytes : settings_.readPieceBytes;
    const std::size_t capacity = grownCapacity(readingSize_, piece, settings_.maxMessageBytes);
    const std::size_t more = capacity - readingHeld_;
    // Without asking: the first piece (every connection keeps a read pending, or its pings and
    // close frames go unseen), the next one when nothing is queued (a well-behaved client's
    // requests fit, however full the budget), and the reads of a closing connection, which end it.
    const bool unasked = first || closing_ || handlerDone_ ||
                         (incoming_.empty() && capacity <= kFirstPieceBytes + settings_.readPieceBytes);
    if (unasked) {
        budget_.take(more);
        readingHeld_ = capacity;
        growAndRead(capacity, piece);
        return;
    }
    const auto granted = [this, capacity, piece] {
        readingHeld_ = capacity;
        growAndRead(capacity, piece);
    };
    if (budget_.request(more, incoming_.empty(), granted)) {
        granted();
    } else {
        pauseForRoom();
    }
}

void WsSession::growAndRead(std::size_t capacity, std::size_t piece) {
    resumeAfterRoom();
    if (reading_.capacity() < readingSize_ + piece) {
        // A new string of the chosen size: a grown one would double its capacity.
        std::string grown;
        grown.reserve(capacity);
        grown.append(reading_, 0, readingSize_);
        reading_ = std::move(grown);
    }
    if (reading_.capacity() > readingHeld_) {  // a short string's own least capacity
        budget_.take(reading_.capacity() - readingHeld_);
        readingHeld_ = reading_.capacity();
    }
    noteHeld();
    reading_.resize(readingSize_ + piece);
    // Into the string itself: the message's bytes are never copied once read. Inflated bytes
    // too stop at the piece's end.
    ws_.async_read_some(asio::buffer(reading_.data() + readingSize_, piece),
                        [self = shared_from_this()](const error_code& error, std::size_t bytes) {
                            self->onReadSome(error, bytes);
                        });
}

void WsSession::onReadSome(const error_code& error, std::size_t bytes) {
    readingSize_ += bytes;
    if (messageAbandoned_) {  // nobody takes what it got: the connection is failing
        messageAbandoned_ = false;
        reading_ = std::string{};
        readingSize_ = 0;
    }
    if (error) {
        dropMessageBeingRead();
        onReadEnd(error);
        return;
    }
    if (!ws_.is_message_done()) {
        if (!messageDue_) {
            startMessageClock();
        }
        readPiece();
        return;
    }
    stopMessageClock();
    reading_.resize(readingSize_);
    if (reading_.capacity() - readingSize_ > kMaxSpareBytes && readingSize_ <= settings_.readPieceBytes) {
        reading_.shrink_to_fit();
        budget_.giveBack(readingHeld_ - std::min(readingHeld_, reading_.capacity()));
        readingHeld_ = std::min(readingHeld_, reading_.capacity());
    }
    budget_.endMessage();
    if (!handlerDone_ && !end_) {  // otherwise nobody takes it any more
        incoming_.push_back(Received{WsMessage{std::move(reading_), ws_.got_binary()}, readingHeld_});
        incomingBytes_ += incoming_.back().message.data.size();
        incomingWake_.notify();
    } else {
        budget_.giveBack(readingHeld_);
    }
    // A new string, not a cleared one: the message took the old one's memory with it.
    reading_ = std::string{};
    readingHeld_ = 0;
    readingSize_ = 0;
    readNextMessage();
}

void WsSession::dropMessageBeingRead() {
    stopMessageClock();
    budget_.endMessage();
    budget_.giveBack(readingHeld_);
    reading_ = std::string{};
    readingHeld_ = 0;
    readingSize_ = 0;
}

void WsSession::startMessageClock() { runMessageClock(settings_.messageDeadline); }

void WsSession::runMessageClock(std::chrono::steady_clock::duration left) {
    messageDue_ = std::chrono::steady_clock::now() + left;
    messageClock_.expires_at(*messageDue_);
    messageClock_.async_wait([self = shared_from_this()](const error_code&) { self->onMessageClock(); });
}

void WsSession::pauseForRoom() {
    if (messageDue_) {
        messageTimeLeft_ =
            std::max(*messageDue_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        messageDue_.reset();
        messageClock_.cancel();
    }
}

void WsSession::resumeAfterRoom() {
    if (messageTimeLeft_) {
        runMessageClock(*messageTimeLeft_);
        messageTimeLeft_.reset();
    }
    if (pongWaitDeferred_) {
        pongWaitDeferred_ = false;
        awaitPong(settings_.pingTimeout);  // in full: the pong may be behind a piece or more
    }
}

void WsSession::stopMessageClock() {
    messageDue_.reset();
    messageTimeLeft_.reset();
    messageClock_.cancel();
}

void WsSession::onMessageClock() {
    // A wait that ended by a cancel, or that fired just before the clock stopped or moved.
    if (!messageDue_ || std::chrono::steady_clock::now() < *messageDue_) {
        return;
    }
    messageDue_.reset();
    if (keepAliveStopped()) {
        return;  // closing already: the closing time-out bounds it
    }
    failConnection("the WebSocket connection failed: a message did not arrive in time",
                   websocket::close_code::policy_error);
    // Its room goes back now, not once the close is over; the string goes when the read into it ends.
    budget_.endMessage();
    budget_.giveBack(readingHeld_);
    readingHeld_ = 0;
    messageAbandoned_ = true;
}

void WsSession::dropQueue() {
    for (const auto& received : incoming_) {
        budget_.giveBack(received.held);
    }
    incoming_.clear();
    incomingBytes_ = 0;
}

void WsSession::pumpWrites() {
    if (writing_ || writerStopped_) {
        return;
    }
    if (closing_ || finished_) {
        stopWriter();
        return;
    }
    if (outgoing_.empty()) {
        if (handlerDone_) {
            startClose(websocket::close_code::normal);  // the handler is done and all went out
            stopWriter();
        }
        return;
    }
    writing_ = true;
    ws_.text(true);
    // A plain completion rather than a writer task: one wake-up fewer per message, and the write
    // starts inside the send that queued it.
    ws_.async_write(asio::buffer(*outgoing_.front()),
                    [self = shared_from_this()](const error_code& error, std::size_t) { self->onWritten(error); });
}

void WsSession::onWritten(const error_code& error) {
    writing_ = false;
    if (error) {
        // Closing begins here, not when the reader notices: the reader may be paused, waiting
        // for the handler, and sends meanwhile would be taken and go nowhere.
        if (!end_) {
            end_ = readEnd(error, ws_.reason());
        }
        closeSocket();
        stopWriter();
        onClosingBegun();  // also resumes a paused reader, which then ends on the closed socket
        return;
    }
    outgoingBytes_ -= outgoing_.front()->size();
    writtenSinceEmpty_ += outgoing_.front()->size();
    outgoing_.pop_front();
    if (outgoing_.empty()) {
        noteFreed(ws_.get_executor(), std::exchange(writtenSinceEmpty_, 0));
    }
    if (outgoingBytes_ <= settings_.writeLimitBytes) {
        drainedWake_.notify();
    }
    pumpWrites();
}

void WsSession::stopWriter() {
    writerStopped_ = true;
    drainedWake_.notify();
}

void WsSession::awaitPingTime() {
    keepAliveTimer_.expires_after(settings_.pingInterval);
    keepAliveTimer_.async_wait([self = shared_from_this()](const error_code&) { self->onPingTime(); });
}

void WsSession::onPingTime() {
    // Beast holds one ping at a time: a second one before the first's completion would overwrite
    // it, and the session that the first holds would never be released.
    if (keepAliveStopped() || pingInFlight_) {
        return;
    }
    pingInFlight_ = true;
    auto payloadText = std::to_string(++pingCount_);
    websocket::ping_data payload;
    payload.assign(payloadText.data(), payloadText.size());
    // The time-out runs from here, not from the ping's completion: a ping stuck behind a write to
    // a client that reads nothing still times out.
    ws_.async_ping(payload, [self = shared_from_this(), payloadText](const error_code& error) {
        self->onPingSent(error, payloadText);
    });
    awaitPong(settings_.pingTimeout);
}

void WsSession::awaitPong(std::chrono::steady_clock::duration timeout) {
    keepAliveTimer_.expires_after(timeout);
    // A pong cuts the wait short.
    keepAliveTimer_.async_wait([self = shared_from_this()](const error_code&) { self->onPongTimeOver(); });
}

void WsSession::onPingSent(const error_code& error, const std::string& payload) {
    pingInFlight_ = false;
    if (!error && !keepAliveStopped()) {
        awaitedPong_ = payload;
    }
}

void WsSession::onPongTimeOver() {
    if (keepAliveStopped()) {
        return;
    }
    if (pingInFlight_ || awaitedPong_) {
        // Its pong may be among the bytes not read. Not a ping still going out, though: that
        // client reads nothing, and waits in a send may hold what it sent for good.
        if (!pingInFlight_ && budget_.waiting()) {
            pongWaitDeferred_ = true;
            return;
        }
        failConnection("the WebSocket connection failed: keep-alive ping timed out",
                       websocket::close_code::internal_error);
        return;
    }
    awaitPingTime();
}

void WsSession::onControlFrame(websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
        // Only the pong of a ping that has gone out: a pong that comes earlier is unsolicited,
        // whatever its payload (the payloads are easy to guess).
        if (awaitedPong_ && payload == *awaitedPong_) {
            awaitedPong_.reset();
            keepAliveTimer_.cancel();
        }
    } else if (kind == websocket::frame_type::close) {
        // The handler learns of the close now, not after the TCP teardown that follows.
        if (!end_) {
            end_ = readEnd(websocket::error::closed, ws_.reason());
        }
        onClosingBegun();
        armWatchdog();
    }
}

void WsSession::onHandlerEnd(bool failed) {
    handlerDone_ = true;
    dropQueue();  // nobody takes them any more
    wakeEveryone();
    if (failed || writerStopped_) {
        startClose(failed ? websocket::close_code::internal_error : websocket::close_code::normal);
    } else if (!closing_) {
        armWatchdog();  // bounds the flush of what the handler sent as well as the close
    }
    pumpWrites();  // after the choice of close code: with nothing left to send it closes with 1000
}

void WsSession::onReadEnd(const error_code& error) {
    // What the connection held goes with it, once its last operations are done.
    noteFreed(ws_.get_executor(), mostHeld_);
    finished_ = true;
    closing_ = true;
    if (!end_) {
        end_ = readEnd(error, ws_.reason());
    }
    closeSocket();
    watchdog_.cancel();
    keepAliveTimer_.cancel();
    wakeEveryone();
    pumpWrites();
}

void WsSession::failConnection(const std::string& why, websocket::close_code code) {
    if (closing_ || finished_) {
        return;
    }
    end_ = std::make_exception_ptr(std::runtime_error(why));
    startClose(code);
}

void WsSession::startClose(websocket::close_code code) {
    if (closing_ || finished_) {
        return;
    }
    onClosingBegun();
    armWatchdog();
    // Its end shows in the reader, which reads on until the socket is closed.
    ws_.async_close(code, [self = shared_from_this()](const error_code&) {});
}

void WsSession::onClosingBegun() {
    if (!closing_) {
        closing_ = true;
        keepAliveTimer_.cancel();
        wakeEveryone();
        pumpWrites();
    }
}

void WsSession::armWatchdog() {
    if (finished_) {
        return;
    }
    watchdog_.expires_after(settings_.closeTimeout);
    watchdog_.async_wait([self = shared_from_this()](const error_code& error) {
        if (!error) {
            self->closeSocket();
        }
    });
}

void WsSession::closeSocket() {
    auto& socket = ws_.next_layer().next_layer();
    if (socket.is_open()) {
        error_code ignored;
        socket.close(ignored);
    }
}

void WsSession::wakeEveryone() {
    incomingWake_.notify();
    resumeReading();
    drainedWake_.notify();
}

bool WsSession::canSend() const { return !closing_ && !finished_ && !handlerDone_ && !writerStopped_; }

bool WsSession::incomingFull() const {
    // With nothing queued it always reads: otherwise settings with a message larger than the
    // byte limit would never read at all.
    return !incoming_.empty() && (incoming_.size() >= settings_.maxQueuedMessages ||
                                  incomingBytes_ + settings_.maxMessageBytes > settings_.maxQueuedBytes);
}

void WsSession::noteHeld() {
    mostHeld_ = std::max(mostHeld_, readingHeld_ + incomingBytes_ + outgoingBytes_);
}

bool WsSession::keepAliveStopped() const { return closing_ || finished_ || handlerDone_; }
