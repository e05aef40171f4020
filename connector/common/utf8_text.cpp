/*
 * Splits bytes into UTF-8 sequences with sequenceAt, which yields either one well-formed sequence
 * or the maximal ill-formed prefix at a position, always at least one byte long, so every walk
 * moves forward. isValidUtf8 stops at the first ill-formed one, and withReplacement swaps each for
 * the replacement character. consoleEcho also decodes each code point so it can escape control
 * characters, and it caps the number of characters.
 */
#include "common/utf8_text.h"

#include <cstddef>
#include <cstdio>

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Sequence {
    std::size_t length;  // at least 1
    bool wellFormed;
};

// The well-formed sequence starting at `i`, or its maximal ill-formed prefix, by the byte ranges
// of well-formed UTF-8.
Sequence sequenceAt(std::string_view bytes, std::size_t i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
        return {1, true};
    }
    // The defaults admit any continuation byte; three- and four-byte leads narrow the range of the
    // first one only.
    int continuations = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        // E0 followed by 9F would encode below U+0800, so the lead alone comes back as a one-byte
        // ill-formed part, and 9F is then read as its own.
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t end = i + 1;
    for (int taken = 0; taken < continuations; ++taken, ++end) {
        if (end >= bytes.size()) {
            // Input that ends mid-sequence: E2 82 at the end gives length 2, so both bytes get one
            // replacement.
            return {end - i, false};
        }
        const auto next = static_cast<unsigned char>(bytes[end]);
        if (next < low || next > high) {
            return {end - i, false};
        }
        // Only the first continuation byte has a narrowed range; the rest take 80..BF.
        low = 0x80;
        high = 0xBF;
    }
    return {end - i, true};
}

// The code point of a well-formed sequence.
char32_t codePointOf(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        return lead;
    }
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. C3
    // A9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t value = lead & (0x7F >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    }
    return value;
}

// Characters a terminal acts on instead of showing them: escape sequences, line and page
// breaks, the bell.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

std::string escaped(char32_t c) {
    char text[16];
    // Prints at least four uppercase hex digits, so 0x1B gives <U+001B>.
    std::snprintf(text, sizeof text, "<U+%.4X>", static_cast<unsigned>(c));
    return text;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence sequence = sequenceAt(bytes, i);
        if (!sequence.wellFormed) {
            return false;
        }
        i += sequence.length;
    }
    return true;
}

std::string withReplacement(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence sequence = sequenceAt(bytes, i);
        text += sequence.wellFormed ? bytes.substr(i, sequence.length) : kReplacementCharacter;
        i += sequence.length;
    }
    return text;
}

std::string consoleEcho(std::string_view bytes, std::size_t maxCharacters) {
    std::string text;
    std::size_t characters = 0;
    std::size_t i = 0;
    // An ill-formed part counts as one character, like a well-formed sequence.
    for (; i < bytes.size() && characters < maxCharacters; ++characters) {
        const Sequence sequence = sequenceAt(bytes, i);
        const std::string_view piece = bytes.substr(i, sequence.length);
        if (!sequence.wellFormed) {
            text += kReplacementCharacter;
        } else if (const char32_t c = codePointOf(piece); isControl(c)) {
            text += escaped(c);
        } else {
            text += piece;
        }
        i += sequence.length;
    }
    // The note comes only when the cap stopped the walk before the end of the bytes.
    if (i < bytes.size()) {
        text += "... (" + std::to_string(bytes.size()) + " bytes in all)";
    }
    return text;
}
