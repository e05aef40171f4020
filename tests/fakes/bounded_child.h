#pragma once

// Runs a check in a child process that can neither hang the test nor take the machine's memory:
// the child is ended after a time, and it may grow by a bounded amount of memory only. For code
// that, when faulty, blocks for ever (opening a FIFO) or reads without end (/dev/zero).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>

enum class ChildEnd {
    Passed,
    Failed,
    Stopped,  // by the time or the memory bound, or by any other signal
};

inline std::ostream& operator<<(std::ostream& out, ChildEnd end) {
    const char* const names[] = {"passed", "failed", "stopped by its time or memory bound"};
    return out << names[static_cast<int>(end)];
}

inline ChildEnd runBounded(const std::function<bool()>& check, unsigned seconds = 20) {
    constexpr rlim_t kMoreBytes = rlim_t{512} << 20;
    const pid_t child = ::fork();
    if (child == 0) {
        // Above what the process has mapped already, which under AddressSanitizer is a lot.
        unsigned long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + kMoreBytes;
        const rlimit bound{limit, limit};
        ::setrlimit(RLIMIT_AS, &bound);
        ::alarm(seconds);
        bool passed = false;
        try {
            passed = check();
        } catch (...) {
        }
        ::_exit(passed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == 0 ? ChildEnd::Passed : ChildEnd::Failed;
    }
    return ChildEnd::Stopped;
}
