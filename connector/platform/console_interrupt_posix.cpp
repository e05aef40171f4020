#include "platform/console_interrupt.h"

#include "platform/ending_steps.h"

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr std::string_view kInterrupted = "Interrupted from the console (SIGINT)\n";

// The signals that end the program from outside: the console's Ctrl+C, a service manager's stop,
// a closed terminal window and the console's quit key.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t endingSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : kEndingSignals) {
        ::sigaddset(&set, signal);
    }
    return set;
}

// A full pipe whose reader lives, or a terminal stopped with Ctrl+S, would hold a plain write for
// ever: the line is written only when the console has room for it now. Async-signal-safe.
void writeIfRoom(int fd, std::string_view line) {
    pollfd console{fd, POLLOUT, 0};
    if (::poll(&console, 1, 0) == 1 && (console.revents & POLLOUT) != 0) {
        const ssize_t ignored = ::write(fd, line.data(), line.size());
        static_cast<void>(ignored);
    }
}

// Only async-signal-safe calls here: the signal may arrive inside any library call.
extern "C" void onEndingSignal(int signal) {
    // First: a pseudo-terminal port would stay exclusive and raw after this end, refusing the
    // next run.
    runEndingSteps();
    if (signal == SIGINT) {
        writeIfRoom(STDERR_FILENO, kInterrupted);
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

// Blocks the ending signals in the calling thread while it lives; a thread started meanwhile
// keeps them blocked.
class EndingSignalsBlocked {
public:
    EndingSignalsBlocked() {
        const sigset_t ending = endingSignals();
        if (const int error = ::pthread_sigmask(SIG_BLOCK, &ending, &before_); error != 0) {
            throw std::system_error(error, std::generic_category(), "pthread_sigmask");
        }
    }
    ~EndingSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
    EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

private:
    sigset_t before_{};
};

}  // namespace

void endOnConsoleInterrupt() {
    struct sigaction action{};
    action.sa_handler = onEndingSignal;
    // One handler at a time: only the loop thread takes these signals, and while it is in the
    // handler a second one waits until the first has ended the program.
    action.sa_mask = endingSignals();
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

std::thread startThreadWithoutEndingSignals(std::function<void()> body) {
    const EndingSignalsBlocked blocked;
    return std::thread(std::move(body));
}
