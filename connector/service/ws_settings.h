#pragma once

#include <chrono>
#include <cstddef>

// The connection settings of the WebSocket server. The defaults are the values clients of the
// connector rely on; only tests shorten them, to reach a time-out without waiting for it.
struct WsSettings {
    // A ping goes out this long after the previous pong (or after the connection opened) ...
    std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(20);
    // ... and the connection fails with 1011 when its pong has not come within this time.
    std::chrono::steady_clock::duration pingTimeout = std::chrono::seconds(20);
    // Bounds each wait of a closing connection: for the peer's close frame, then for its TCP close.
    std::chrono::steady_clock::duration closeTimeout = std::chrono::seconds(10);
    // The whole opening handshake, from the TCP accept to the 101 answer.
    std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
    // A message must have arrived whole within this much reading time from its first bytes, time
    // spent waiting for room in the shared budget not counted; else the connection fails with 1008
    // and the room the message holds goes back at once: a client that stops in the middle of a
    // message, or dribbles it, holds no room for long.
    std::chrono::steady_clock::duration messageDeadline = std::chrono::seconds(20);
    // A larger incoming message (after inflating) fails the connection with 1009.
    std::size_t maxMessageBytes = 1024 * 1024;
    // While this many received messages wait, nothing more is read from the client ...
    std::size_t maxQueuedMessages = 32;
    // ... nor while the waiting messages leave no room for one more of the largest size within
    // this many bytes: what waits and the message being read stay within it. A connection with
    // nothing queued always reads, whatever these values.
    std::size_t maxQueuedBytes = 4 * 1024 * 1024;
    // All connections of a server together: received messages that wait and messages being
    // read stay within this many bytes (besides each message's small first piece). A message is
    // read in pieces, and a connection waits for room before its message grows.
    std::size_t sharedReadBudgetBytes = 32 * 1024 * 1024;
    // The pieces in which a message is read after its first; a connection with nothing queued
    // reads its message's first such piece without waiting for room.
    std::size_t readPieceBytes = 64 * 1024;
    // A send waits while more than this many bytes wait to go out.
    std::size_t writeLimitBytes = 64 * 1024;
    // The write buffer Beast keeps per compressed connection; a compressed message longer than
    // this goes out in several frames.
    std::size_t writeBufferBytes = 1024;
    // The largest HTTP request header accepted in the opening handshake.
    std::size_t maxRequestHeaderBytes = 64 * 1024;
};
