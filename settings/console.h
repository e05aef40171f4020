#pragma once

#include <string_view>

// Writes one line to standard output and flushes it at once, so a redirected run shows each line as it happens.
void say(std::string_view line);
