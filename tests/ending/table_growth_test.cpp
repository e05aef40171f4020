// The table of exclusive ports when it cannot grow: a failed allocation at any step of the growth
// leaves a table that the ending handler and later ports can still use.
#include "serial/exclusive_ports_posix.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// How many allocations succeed before one fails; -1 for none failing.
std::atomic<long> allocationsLeft{-1};

}  // namespace

void* operator new(std::size_t size) {
    long left = allocationsLeft.load();
    while (left >= 0 && !allocationsLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) {
        throw std::bad_alloc();
    }
    if (void* const memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Descriptors that are not open: the ending steps' calls on them fail and change nothing.
constexpr int kFirstFd = 100000;
// The table starts with 64 slots; the 65th port makes it grow.
constexpr int kFirstTable = 64;

// In a child, as the table belongs to the process: fills the first table, lets allocation
// number `failing` of the growth fail, then uses the table. 0 when all went well.
int growWithFailure(long failing) {
    for (int i = 0; i < kFirstTable; ++i) {
        noteExclusivePort(kFirstFd + i, termios{});
    }
    allocationsLeft = failing;
    try {
        noteExclusivePort(kFirstFd + kFirstTable, termios{});
    } catch (const std::bad_alloc&) {
    }
    allocationsLeft = -1;
    noteExclusivePort(kFirstFd + kFirstTable + 1, termios{});
    releaseExclusivePorts();
    for (int i = 0; i <= kFirstTable + 1; ++i) {
        forgetExclusivePort(kFirstFd + i);
    }
    releaseExclusivePorts();
    return 0;
}

TEST(ExclusivePortTable, AFailedGrowthLeavesAUsableTable) {
    // More failure points than the growth has: each of its allocations fails once.
    for (long failing = 0; failing < 6; ++failing) {
        SCOPED_TRACE(failing);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::_exit(growWithFailure(failing));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

}  // namespace
