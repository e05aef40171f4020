#include "serial/exclusive_ports_posix.h"

#include "platform/ending_steps.h"

#include <atomic>
#include <memory>
#include <vector>

#include <sys/ioctl.h>

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");
static_assert(std::atomic<void*>::is_always_lock_free, "signal handlers need lock-free atomics");

// `state` is 0 for a free slot, kFilling while its settings are written, or the descriptor plus
// one once the slot is complete; a handler reads only complete slots.
constexpr int kFilling = -1;

struct Slot {
    std::atomic<int> state{0};
    termios saved{};
};

struct Table {
    explicit Table(std::size_t n) : size(n), slots(std::make_unique<Slot[]>(n)) {}
    std::size_t size;
    std::unique_ptr<Slot[]> slots;
};

std::atomic<Table*> current{nullptr};

// Every table ever used stays alive: a handler may still be reading an older one when a bigger one
// takes its place. At the program's end nothing is noted any more.
struct Tables {
    Tables() = default;
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;
    ~Tables() { current.store(nullptr); }
    std::vector<std::unique_ptr<Table>> all;
};

Tables& tables() {
    static Tables kept;
    return kept;
}

bool claim(Table& table, int fd, const termios& saved) {
    for (std::size_t i = 0; i < table.size; ++i) {
        Slot& slot = table.slots[i];
        int free = 0;
        if (slot.state.compare_exchange_strong(free, kFilling)) {
            slot.saved = saved;
            slot.state.store(fd + 1);
            return true;
        }
    }
    return false;
}

// A table twice the size holding the complete slots of `old`, then made the current one.
void grow() {
    const Table* old = current.load();
    auto bigger = std::make_unique<Table>(old == nullptr ? 64 : old->size * 2);
    std::size_t next = 0;
    for (std::size_t i = 0; old != nullptr && i < old->size; ++i) {
        if (const int state = old->slots[i].state.load(); state > 0) {
            bigger->slots[next].saved = old->slots[i].saved;
            bigger->slots[next].state.store(state);
            ++next;
        }
    }
    // Kept before it is published: a failing push_back leaves the old table current.
    Table* const published = bigger.get();
    tables().all.push_back(std::move(bigger));
    current.store(published);
}

}  // namespace

void noteExclusivePort(int fd, const termios& saved) {
    addEndingStep(releaseExclusivePorts);
    for (;;) {
        if (Table* table = current.load(); table != nullptr && claim(*table, fd, saved)) {
            return;
        }
        grow();
    }
}

void forgetExclusivePort(int fd) noexcept {
    Table* table = current.load();
    for (std::size_t i = 0; table != nullptr && i < table->size; ++i) {
        int held = fd + 1;
        if (table->slots[i].state.compare_exchange_strong(held, 0)) {
            return;
        }
    }
}

void releaseExclusivePorts() noexcept {
    const Table* table = current.load();
    for (std::size_t i = 0; table != nullptr && i < table->size; ++i) {
        const Slot& slot = table->slots[i];
        if (const int held = slot.state.load(); held > 0) {
            // The settings first: once the flag is gone, another program may open the port.
            ::tcsetattr(held - 1, TCSANOW, &slot.saved);
            ::ioctl(held - 1, TIOCNXCL);
        }
    }
}
