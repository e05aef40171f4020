#include "serial/exclusive_ports.h"

#include <array>
#include <atomic>

#include <sys/ioctl.h>

namespace {

// A slot holds the descriptor plus one, so that the zero of a fresh slot means "free".
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");
std::array<std::atomic<int>, kMaxExclusivePorts> slots;

}  // namespace

void noteExclusivePort(int fd) noexcept {
    for (auto& slot : slots) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1)) {
            return;
        }
    }
}

void forgetExclusivePort(int fd) noexcept {
    for (auto& slot : slots) {
        int held = fd + 1;
        if (slot.compare_exchange_strong(held, 0)) {
            return;
        }
    }
}

void releaseExclusivePorts() noexcept {
    for (auto& slot : slots) {
        if (const int held = slot.load(); held != 0) {
            ::ioctl(held - 1, TIOCNXCL);
        }
    }
}
