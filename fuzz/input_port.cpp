/*
 * Plays the fuzz input as the board. waiting() runs the hook and then one script step, which may
 * queue bytes, start silent polls or arm failing writes. readByte() hands the queued bytes out one
 * at a time, and write() records every byte sent. The shared state lets the fuzz target inspect
 * the written bytes afterwards.
 */
#include "input_port.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Keeps the low seven bits and sets bit 7 when they hold an even count of ones: 'V' (0x56, four
// ones) becomes 0xD6.
std::uint8_t withOddParity(std::uint8_t c) {
    const int ones = __builtin_popcount(c & 0x7F);
    return static_cast<std::uint8_t>((c & 0x7F) | (ones % 2 == 0 ? 0x80 : 0));
}

}  // namespace

void InputPortState::takeStep() {
    if (silentPolls > 0) {
        --silentPolls;
        return;
    }
    if (next >= script.size()) {
        throw InputEnded();
    }
    const std::uint8_t header = script[next++];
    const std::size_t n = std::min<std::size_t>(header & 0x3F, script.size() - next);
    // Headers from 0x80 up carry no bytes, so their low six bits never consume input.
    const auto body = script.subspan(next, header < 0x80 ? n : 0);
    next += body.size();
    switch (header >> 6) {
        case 0:
            arrived.insert(arrived.end(), body.begin(), body.end());
            break;
        case 1: {
            int check = 0;
            for (const std::uint8_t c : body) {
                arrived.push_back(withOddParity(c));
                // The check is the XOR of the seven-bit characters, printed as two upper-case hex
                // digits.
                check ^= c & 0x7F;
            }
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", check);
            arrived.push_back(withOddParity(static_cast<std::uint8_t>(digits[0])));
            arrived.push_back(withOddParity(static_cast<std::uint8_t>(digits[1])));
            break;
        }
        case 2:
            // Once the budget is spent, later silence headers start no silence.
            silentPolls = std::min(8 * static_cast<int>(header & 0x3F), silentPollsLeft);
            silentPollsLeft -= silentPolls;
            break;
        default:
            failingWrites = header & 0x3F;
            break;
    }
}

std::size_t InputPort::waiting() {
    if (state_->onCall) {
        state_->onCall();
    }
    state_->takeStep();
    return state_->arrived.size();
}

std::optional<std::uint8_t> InputPort::readByte() {
    if (state_->onCall) {
        state_->onCall();
    }
    if (state_->arrived.empty()) {
        return std::nullopt;  // the read time-out
    }
    const std::uint8_t byte = state_->arrived.front();
    state_->arrived.pop_front();
    return byte;
}

void InputPort::write(std::span<const std::uint8_t> bytes) {
    if (state_->onCall) {
        state_->onCall();
    }
    // The bytes are recorded before the failure is thrown, so the frames of a failing write are
    // checked too.
    state_->written.insert(state_->written.end(), bytes.begin(), bytes.end());
    if (state_->failingWrites > 0) {
        --state_->failingWrites;
        throw SerialError("write fuzz: write timeout");
    }
}
