#pragma once

#include "serial/serial_port.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// An in-memory serial port: records every write call and hands out scripted received bytes.
// The state lives in a shared object so that a test keeps seeing it after the board handler
// took ownership of the port.
struct FakeSerialState {
    std::deque<std::uint8_t> incoming;              // bytes the "board" has sent, waiting
    std::vector<std::vector<std::uint8_t>> writes;  // one entry per write call
    bool dtr = true;
    bool rts = true;
    bool failWaiting = false;  // waiting() throws
    bool failReads = false;    // readByte() throws
    int failWritesFrom = -1;   // write calls from this index on throw (-1: never)
    int readCalls = 0;
    std::chrono::milliseconds readTimeout{0};
    std::chrono::milliseconds writeTimeout{0};
    // Runs after every recorded write call, so a scripted board can queue its answer at once.
    std::function<void(FakeSerialState&)> onWrite;

    // Every byte written so far, in order.
    std::vector<std::uint8_t> written() const;
    // Queues bytes as if the board had sent them.
    void receive(const std::vector<std::uint8_t>& bytes);
    void receive(const std::string& text);
};

class FakeSerialPort final : public SerialPort {
public:
    explicit FakeSerialPort(std::shared_ptr<FakeSerialState> state) : state_(std::move(state)) {}

    void setReadTimeout(std::chrono::milliseconds timeout) override { state_->readTimeout = timeout; }
    void setWriteTimeout(std::chrono::milliseconds timeout) override { state_->writeTimeout = timeout; }
    void clearDtr() override { state_->dtr = false; }
    std::size_t waiting() override;
    std::optional<std::uint8_t> readByte() override;
    void write(std::span<const std::uint8_t> bytes) override;

private:
    std::shared_ptr<FakeSerialState> state_;
};

// An opener for BoardHandler that hands out a FakeSerialPort on `state`.
inline auto fakeOpener(std::shared_ptr<FakeSerialState> state) {
    return
        [state](const std::string&) -> std::unique_ptr<SerialPort> { return std::make_unique<FakeSerialPort>(state); };
}

// Builds a reply frame as a board sends it: the text, its two-digit hex check (XOR of the 7-bit
// codes), each character with odd parity in bit 7.
std::vector<std::uint8_t> boardFrame(const std::string& text);
