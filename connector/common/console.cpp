#include "common/console.h"

#include "platform/console_output.h"

#include <atomic>
#include <iostream>

namespace {

std::atomic<ConsoleWriter*> background{nullptr};

void sayOn(ConsoleStream stream, std::string_view line) {
    if (ConsoleWriter* const writer = background.load()) {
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

BackgroundConsole::BackgroundConsole() : writer_(kCapacityBytes, writeConsoleLine) {
    // Whatever the runtime holds goes first; it writes nothing more to standard output after this.
    std::cout.flush();
    background.store(&writer_);
}

BackgroundConsole::~BackgroundConsole() {
    background.store(nullptr);
    // writer_'s end drains the buffer, within ConsoleWriter::kDrainBound.
}
