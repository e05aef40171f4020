/*
 * Rebuilds the text the board link wrote and walks it frame by frame. Each byte must have odd
 * parity, and its low seven bits become one character. Each frame is then checked against its
 * command's data length, its data rules and its check digits. The first fault found comes back as
 * a message.
 */
#include "frame_check.h"

#include <cstdio>
#include <string_view>

namespace {

// The data characters of each command: hex digits of the two-character fields that HexByte
// gives, where a negative value takes the form "X" and one digit.
std::size_t dataLength(char letter) {
    // Every length is even, so dataFault reads the data in pairs; an unknown letter gives npos,
    // which the caller reports as no command letter.
    switch (letter) {
        case 'V':
        case 'S':
            return 0;
        case 'I':
        case 'R':
            return 2;
        case 'W':
            return 4;
        case 'L':
            return 2 + 2 * 81;
        default:
            return std::string_view::npos;
    }
}

bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::string dataFault(char letter, std::string_view data) {
    if (letter == 'I' && data != "00") {
        return "information request for a record other than 00";
    }
    if (letter == 'L' && !data.starts_with("32")) {
        return "LED frame without its fixed 32";
    }
    // The 'X' of a negative value is accepted only as the first character of a pair, and the
    // second must still be a hex digit.
    for (std::size_t i = 0; i < data.size(); i += 2) {
        const bool negativeForm = data[i] == 'X';
        if (!(isUpperHexDigit(data[i]) || negativeForm) || !isUpperHexDigit(data[i + 1])) {
            return "data field " + std::string(data.substr(i, 2)) + " is not a HexByte text";
        }
    }
    return {};
}

}  // namespace

std::string commandFrameFault(std::span<const std::uint8_t> written) {
    std::string text;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (__builtin_popcount(written[i]) % 2 == 0) {
            return "byte " + std::to_string(i) + " has even parity";
        }
        // Bit 7 is dropped only after the parity test, so the letter and data compare as plain
        // seven-bit characters.
        text += static_cast<char>(written[i] & 0x7F);
    }
    std::size_t at = 0;
    while (at < text.size()) {
        const char letter = text[at];
        const std::size_t length = dataLength(letter);
        if (length == std::string_view::npos) {
            return "no command letter at " + std::to_string(at);
        }
        // A frame needs its letter, its data and two check digits: a 'W' needs seven characters,
        // an 'L' needs 167.
        if (text.size() - at < 1 + length + 2) {
            return "frame at " + std::to_string(at) + " is cut short";
        }
        const std::string_view data = std::string_view(text).substr(at + 1, length);
        if (auto fault = dataFault(letter, data); !fault.empty()) {
            return fault + " (frame at " + std::to_string(at) + ")";
        }
        // For a bare 'V' frame the check is 0x56, so the frame must read "V56".
        int check = letter;
        for (const char c : data) {
            check ^= c;
        }
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", check & 0x7F);
        if (text.compare(at + 1 + length, 2, digits) != 0) {
            return "frame at " + std::to_string(at) + " has check " + text.substr(at + 1 + length, 2) + ", not " +
                   digits;
        }
        at += 1 + length + 2;
    }
    return {};
}
