#include "common/background_console.h"

#include "common/console.h"

#include <iostream>

BackgroundConsole::BackgroundConsole(ConsoleWriter::Sink sink, ConsoleWriter::Start start)
    : writer_(kCapacityBytes, std::move(sink), std::move(start)) {
    // Whatever the runtime's streams hold goes first: the writer writes past them.
    std::cout.flush();
    std::cerr.flush();
    routeConsoleLines(&writer_);
}

// writer_'s end then drains the buffer, within ConsoleWriter::kDrainBound.
BackgroundConsole::~BackgroundConsole() { routeConsoleLines(nullptr); }
