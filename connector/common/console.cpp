/*
 * Sends each console line to the routed writer when one is set, and otherwise straight to the
 * standard stream with a flush.
 */
#include "common/console.h"

#include "common/console_writer.h"

#include <atomic>
#include <iostream>

namespace {

// Atomic: read on every line and swapped by routeConsoleLines without a lock.
std::atomic<ConsoleWriter*> route{nullptr};

void sayOn(ConsoleStream stream, std::string_view line) {
    if (ConsoleWriter* const writer = route.load()) {
        writer->write(stream, line);
    } else if (stream == ConsoleStream::standard_error) {
        std::cerr << line << '\n' << std::flush;
    } else {
        std::cout << line << '\n' << std::flush;
    }
}

}  // namespace

void say(std::string_view line) { sayOn(ConsoleStream::standard_output, line); }

void sayOnStandardError(std::string_view line) { sayOn(ConsoleStream::standard_error, line); }

void routeConsoleLines(ConsoleWriter* writer) { route.store(writer); }
