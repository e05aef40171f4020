#pragma once

#include "common/console_writer.h"

#include <cstddef>

// The program's console: while it lives, say() hands every line to a writer thread with a bounded
// buffer (see ConsoleWriter), so that a console that is not read never stops the program. Ending
// it waits up to ConsoleWriter::kDrainBound for the lines still buffered.
class BackgroundConsole {
public:
    // 256 KiB: some 2,000 lines of failed requests, far more than a paused terminal shows.
    static constexpr std::size_t kCapacityBytes = 256 * 1024;

    // `sink` writes a line to the platform's console; `start` starts the writer's thread.
    BackgroundConsole(ConsoleWriter::Sink sink, ConsoleWriter::Start start);
    ~BackgroundConsole();
    BackgroundConsole(const BackgroundConsole&) = delete;
    BackgroundConsole& operator=(const BackgroundConsole&) = delete;

private:
    ConsoleWriter writer_;
};
