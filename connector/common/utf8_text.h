#pragma once

#include <string>
#include <string_view>

// UTF-8 as Unicode defines it well-formed: no overlong forms, no surrogates, nothing past
// U+10FFFF.

// True when every byte belongs to a well-formed sequence.
bool isValidUtf8(std::string_view bytes);

// The bytes with each ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart
// (the practice Unicode recommends); well-formed text comes back unchanged.
std::string withReplacement(std::string_view bytes);
