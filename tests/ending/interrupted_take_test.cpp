// An ending signal at the moment a port has just been taken for exclusive use: the handler must
// give it back all the same.
#include "platform/console_interrupt.h"
#include "serial/serial_port.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <string>

namespace {

std::atomic<bool> signalAfterExclusive{false};

}  // namespace

// Every ioctl of the program passes here: the real one first, then, once armed, the signal that
// a user might send right after the port became exclusive.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    using Ioctl = int (*)(int, unsigned long, void*);
    static const auto real = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    const int result = real(fd, request, argument);
    if (request == TIOCEXCL && signalAfterExclusive.exchange(false)) {
        ::raise(SIGTERM);
    }
    return result;
}

namespace {

bool exclusive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int flag = 0;
    const bool asked = fd >= 0 && ::ioctl(fd, TIOCGEXCL, &flag) == 0;
    if (fd >= 0) ::close(fd);
    return asked && flag != 0;
}

TEST(InterruptedTake, ASignalRightAfterTheFlagIsSetGivesThePortBack) {
    // Root's opens get past the flag, so the check below sees it either way.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can look at a flag set on a pty";
    int master = -1;
    int slave = -1;
    std::array<char, 64> name{};
    ASSERT_EQ(::openpty(&master, &slave, name.data(), nullptr, nullptr), 0);
    const std::string path = name.data();
    // The board's side stays open here, which keeps the flag after the program's end.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        endOnConsoleInterrupt();
        signalAfterExclusive = true;
        try {
            openSerialPort(path);
        } catch (...) {
        }
        ::_exit(0);  // the signal never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_FALSE(exclusive(path)) << path << " left in exclusive use";
    ::close(slave);
    ::close(master);
}

}  // namespace
