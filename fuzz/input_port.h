#pragma once

#include "serial/serial_port.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

// A serial port whose board is the fuzzer's input. Each poll of the receive path (one call of
// waiting()) takes the next step of the input:
//   header 0x00-0x3F  n = header: the next n input bytes arrive as they are;
//   header 0x40-0x7F  n = header & 0x3F: the next n input bytes arrive as a well-formed reply
//                     frame (those characters, their two check digits, odd parity), so that
//                     checks pass without the fuzzer having to solve them;
//   header 0x80-0xBF  n = header & 0x3F: nothing arrives for this poll and the next 8n polls,
//                     long enough for a stored-settings exchange to run out of polls; at most
//                     kSilentPollBudget such polls per input, as each costs a turn of the loop;
//   header 0xC0-0xFF  n = header & 0x3F: the next n write calls fail.
// Once the input is used up, waiting() fails as an unplugged port does, which ends the run.
struct InputPortState {
    explicit InputPortState(std::span<const std::uint8_t> script) : script(script) {}

    std::span<const std::uint8_t> script;
    std::size_t next = 0;
    std::deque<std::uint8_t> arrived;
    static constexpr int kSilentPollBudget = 1000;
    int silentPolls = 0;
    int silentPollsLeft = kSilentPollBudget;
    int failingWrites = 0;
    std::vector<std::uint8_t> written;
    // Runs before every port call, so the caller can look at the board link between its steps.
    std::function<void()> onCall;

    void takeStep();
};

// The failure that marks the end of the input.
class InputEnded : public SerialError {
public:
    InputEnded() : SerialError("fuzz input ended") {}
};

class InputPort final : public SerialPort {
public:
    explicit InputPort(std::shared_ptr<InputPortState> state) : state_(std::move(state)) {}

    void setReadTimeout(std::chrono::milliseconds) override {}
    void setWriteTimeout(std::chrono::milliseconds) override {}
    void clearDtr() override {}
    std::size_t waiting() override;
    std::optional<std::uint8_t> readByte() override;
    void write(std::span<const std::uint8_t> bytes) override;

private:
    std::shared_ptr<InputPortState> state_;
};
