#pragma once

#include <string_view>

// Writes one line to standard output and flushes it at once: users and tests read the console live.
void say(std::string_view line);
