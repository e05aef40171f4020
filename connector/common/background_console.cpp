#include "common/background_console.h"

#include "common/console.h"
#include "platform/console_output.h"

#include <iostream>

BackgroundConsole::BackgroundConsole() : writer_(kCapacityBytes, writeConsoleLine) {
    // Whatever the runtime's streams hold goes first: the writer writes past them.
    std::cout.flush();
    std::cerr.flush();
    routeConsoleLines(&writer_);
}

// writer_'s end then drains the buffer, within ConsoleWriter::kDrainBound.
BackgroundConsole::~BackgroundConsole() { routeConsoleLines(nullptr); }
