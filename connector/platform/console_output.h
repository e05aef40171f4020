#pragma once

#include "common/console_buffer.h"

#include <string_view>

// Writes one console line with the platform's line end straight to standard output or standard
// error, past the runtimes' stream buffers and their locks, and waits until it is written. A
// console that is gone or refuses the line loses it; nothing is reported. One implementation per
// platform.
void writeConsoleLine(ConsoleStream stream, std::string_view line);
