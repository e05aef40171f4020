/*
 * Sends command frames to the board one byte at a time, with a parity bit on each byte and a
 * two-digit hex check at the end. Single bytes are read back, and every failure becomes zero.
 */
#include "board/board_handler.h"

#include <stdexcept>

// Bit 7 becomes odd parity over the low seven bits. For example, 'A' (0x41, two set bits) is
// flipped twice and then once more, giving 0xC1.
void BoardHandler::CommsTxByte(char B) {
    int C = static_cast<unsigned char>(B);
    for (int bit = 0; bit < 7; ++bit) {
        if ((C >> bit) & 1) {
            C ^= 0x80;
        }
    }
    C ^= 0x80;
    const std::uint8_t byte = static_cast<std::uint8_t>(C);
    try {
        ser->write(std::span<const std::uint8_t>(&byte, 1));
    } catch (const std::exception&) {
        // A lost byte only spoils this frame's check; the board ignores such a frame.
    }
    // txParity XORs every byte as sent, parity bit included; CommsTxCmd sends its low seven bits
    // as two hex digits.
    txParity ^= C;
}

void BoardHandler::CommsTxHex(std::int64_t C) {
    const std::string digits = HexByte(C);
    CommsTxByte(digits[0]);
    CommsTxByte(digits[1]);
}

void BoardHandler::CommsTxCmd(char C, std::string_view Data) {
    if (!ser) {
        throw std::runtime_error("serial port " + port + " is not open");
    }
    txParity = 0;
    CommsTxByte(C);
    for (const char d : Data) {
        CommsTxByte(d);
    }
    CommsTxHex(txParity & 0x7F);
}

int BoardHandler::CommsRxChar() {
    if (!ser) {
        return 0;
    }
    try {
        const auto byte = ser->readByte();
        return byte ? *byte : 0;
    } catch (const std::exception&) {
        return 0;
    }
}
