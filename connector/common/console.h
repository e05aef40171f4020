#pragma once

#include "common/console_writer.h"

#include <string_view>

// Writes one line to standard output and flushes it at once: users and tests read the console live.
// While a BackgroundConsole lives, the line goes through its writer thread instead and say() never
// waits for the console.
void say(std::string_view line);

// The same for standard error, in order with the lines said before it.
void sayOnStandardError(std::string_view line);

// The program's console: while it lives, say() hands every line to a writer thread with a bounded
// buffer (see ConsoleWriter), so that a console that is not read never stops the program. Ending
// it waits a bounded time for the lines still buffered.
class BackgroundConsole {
public:
    // 256 KiB: some 2,000 lines of a failed request each, far more than a paused terminal shows.
    static constexpr std::size_t kCapacityBytes = 256 * 1024;

    BackgroundConsole();
    ~BackgroundConsole();
    BackgroundConsole(const BackgroundConsole&) = delete;
    BackgroundConsole& operator=(const BackgroundConsole&) = delete;

private:
    ConsoleWriter writer_;
};
