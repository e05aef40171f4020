#include "platform/console_interrupt.h"
#include "serial/exclusive_ports.h"

#include <csignal>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

namespace {

constexpr std::string_view kInterrupted = "Interrupted from the console (SIGINT)\n";

// Only async-signal-safe calls here: the signal may arrive inside any library call.
extern "C" void onInterrupt(int) {
    const ssize_t ignored = ::write(STDERR_FILENO, kInterrupted.data(), kInterrupted.size());
    static_cast<void>(ignored);
    // A pseudo-terminal port would stay exclusive after this end, refusing the next run.
    releaseExclusivePorts();
    std::_Exit(1);
}

}  // namespace

void endOnConsoleInterrupt() { std::signal(SIGINT, onInterrupt); }
