/*
 * Serves the fake port's calls from the shared FakeSerialState: reads consume the incoming queue,
 * while writes are appended to writes, run the onWrite hook, then throw once failWritesFrom is
 * reached, so a failing write is still recorded and answered. boardFrame builds board replies that
 * tests queue with receive.
 */
#include "fakes/fake_serial_port.h"

#include <cstdio>

std::vector<std::uint8_t> FakeSerialState::written() const {
    std::vector<std::uint8_t> all;
    for (const auto& w : writes) {
        all.insert(all.end(), w.begin(), w.end());
    }
    return all;
}

void FakeSerialState::receive(const std::vector<std::uint8_t>& bytes) {
    incoming.insert(incoming.end(), bytes.begin(), bytes.end());
}

void FakeSerialState::receive(const std::string& text) { incoming.insert(incoming.end(), text.begin(), text.end()); }

std::size_t FakeSerialPort::waiting() {
    if (state_->failWaiting) {
        throw SerialError("ioctl(FIONREAD) fake: Input/output error");
    }
    return state_->incoming.size();
}

std::optional<std::uint8_t> FakeSerialPort::readByte() {
    // Counted before the failure and empty checks, so throwing and empty reads count too.
    ++state_->readCalls;
    if (state_->failReads) {
        throw SerialError("read fake: Input/output error");
    }
    if (state_->incoming.empty()) {
        return std::nullopt;
    }
    const std::uint8_t byte = state_->incoming.front();
    state_->incoming.pop_front();
    return byte;
}

void FakeSerialPort::write(std::span<const std::uint8_t> bytes) {
    const int index = static_cast<int>(state_->writes.size());
    state_->writes.emplace_back(bytes.begin(), bytes.end());
    if (state_->onWrite) {
        state_->onWrite(*state_);
    }
    // The index is the call's position among all writes, so failWritesFrom 0 makes every call
    // throw.
    if (state_->failWritesFrom >= 0 && index >= state_->failWritesFrom) {
        throw SerialError("write fake: write timeout");
    }
}

namespace {
std::uint8_t withOddParity(unsigned char c) {
    int ones = 0;
    for (int bit = 0; bit < 7; ++bit) {
        ones += (c >> bit) & 1;
    }
    // Bit 7 is set when the low seven bits hold an even count of ones: 'A' (0x41, two ones)
    // becomes 0xC1.
    return static_cast<std::uint8_t>((c & 0x7F) | ((ones % 2 == 0) ? 0x80 : 0));
}
}  // namespace

std::vector<std::uint8_t> boardFrame(const std::string& text) {
    int check = 0;
    for (const unsigned char c : text) {
        check ^= c & 0x7F;
    }
    char digits[3];
    // An XOR of 7-bit codes stays below 0x80, so two digits and the terminator fit the three
    // bytes.
    std::snprintf(digits, sizeof digits, "%02X", check & 0x7F);
    std::vector<std::uint8_t> bytes;
    for (const unsigned char c : text + digits) {
        bytes.push_back(withOddParity(c));
    }
    return bytes;
}
