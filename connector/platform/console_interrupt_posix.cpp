#include "platform/console_interrupt.h"
#include "serial/exclusive_ports_posix.h"

#include <csignal>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

namespace {

constexpr std::string_view kInterrupted = "Interrupted from the console (SIGINT)\n";

// The signals that end the program from outside: the console's Ctrl+C, a service manager's stop,
// a closed terminal window and the console's quit key.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Only async-signal-safe calls here: the signal may arrive inside any library call.
extern "C" void onEndingSignal(int signal) {
    // First: a write to a console whose output is stopped (Ctrl+S) blocks, and a pseudo-terminal
    // port would stay exclusive and raw after this end, refusing the next run.
    releaseExclusivePorts();
    if (signal == SIGINT) {
        const ssize_t ignored = ::write(STDERR_FILENO, kInterrupted.data(), kInterrupted.size());
        static_cast<void>(ignored);
        std::_Exit(1);
    }
    // The end that the signal itself brings (a core for SIGQUIT), which the parent can see.
    struct sigaction standard{};
    standard.sa_handler = SIG_DFL;
    ::sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
    ::raise(signal);
    sigset_t own;
    ::sigemptyset(&own);
    ::sigaddset(&own, signal);
    ::sigprocmask(SIG_UNBLOCK, &own, nullptr);
    std::_Exit(128 + signal);  // only if the signal's own action did not end the program
}

}  // namespace

void endOnConsoleInterrupt() {
    struct sigaction action{};
    action.sa_handler = onEndingSignal;
    // One handler at a time: a second signal waits until the first has ended the program.
    ::sigemptyset(&action.sa_mask);
    for (const int signal : kEndingSignals) {
        ::sigaddset(&action.sa_mask, signal);
    }
    for (const int signal : kEndingSignals) {
        // A signal ignored from the start (nohup, a shell's background job) stays ignored, except
        // the console interrupt, which always ends the program.
        struct sigaction before{};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN && signal != SIGINT) {
            continue;
        }
        ::sigaction(signal, &action, nullptr);
    }
}
