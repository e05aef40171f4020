#include "platform/ending_steps.h"

#include <array>
#include <atomic>
#include <stdexcept>

namespace {

static_assert(std::atomic<EndingStep>::is_always_lock_free, "signal handlers need lock-free atomics");

// Constant-initialised, so that a handler finds it empty, never half built; a step is published
// by its store, after which the count includes it.
std::array<std::atomic<EndingStep>, kMaxEndingSteps> steps{};
std::atomic<int> count{0};

}  // namespace

void addEndingStep(EndingStep step) {
    const int added = count.load();
    for (int i = 0; i < added; ++i) {
        if (steps[static_cast<std::size_t>(i)].load() == step) {
            return;
        }
    }
    if (added == kMaxEndingSteps) {
        throw std::length_error("too many ending steps");
    }
    steps[static_cast<std::size_t>(added)].store(step);
    count.store(added + 1);
}

void runEndingSteps() noexcept {
    const int added = count.load();
    for (int i = 0; i < added; ++i) {
        steps[static_cast<std::size_t>(i)].load()();
    }
}
