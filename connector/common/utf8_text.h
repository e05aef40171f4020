#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as Unicode defines it well-formed: no overlong forms, no surrogates, nothing past
// U+10FFFF.

// True when every byte belongs to a well-formed sequence.
bool isValidUtf8(std::string_view bytes);

// The bytes with each ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart
// (the practice Unicode recommends); well-formed text comes back unchanged.
std::string withReplacement(std::string_view bytes);

// Client text made safe for a console line: decoded as withReplacement does, each control
// character (C0, DEL, C1, U+2028 and U+2029) shown as <U+001B>, the form the JSON parser's own
// texts use, and cut after `maxCharacters` characters with a note of the full length in bytes.
std::string consoleEcho(std::string_view bytes, std::size_t maxCharacters);

// Client text echoed on the console is cut after this many characters, with its full length.
inline constexpr std::size_t kMaxEchoedCharacters = 300;
