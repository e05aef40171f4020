#include "lease_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kBroken = 0;
constexpr int kNotBroken = 1;
constexpr int kNoLease = 2;

// In the child: takes the lease, says so on the pipe, and waits to be told to give it up.
[[noreturn]] void holdLease(const std::filesystem::path& file, LeaseHolder::Kind kind, int ready) {
    sigset_t leaseSignal;
    sigemptyset(&leaseSignal);
    sigaddset(&leaseSignal, SIGIO);
    ::sigprocmask(SIG_BLOCK, &leaseSignal, nullptr);
    // A write lease needs the file open for writing, a read lease for reading only.
    const int fd = ::open(file.c_str(), (kind == LeaseHolder::Kind::Write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    const bool held = fd >= 0 && ::fcntl(fd, F_SETLEASE, kind == LeaseHolder::Kind::Write ? F_WRLCK : F_RDLCK) == 0;
    const char answer = held ? 'y' : 'n';
    (void)!::write(ready, &answer, 1);
    ::close(ready);
    if (!held) ::_exit(kNoLease);
    const timespec patience{30, 0};
    if (::sigtimedwait(&leaseSignal, nullptr, &patience) != SIGIO) ::_exit(kNotBroken);
    ::sleep(1);
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::_exit(kBroken);
}

}  // namespace

LeaseHolder::LeaseHolder(const std::filesystem::path& file, Kind kind) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
        ::close(pipeEnds[0]);
        holdLease(file, kind, pipeEnds[1]);
    }
    ::close(pipeEnds[1]);
    char answer = 'n';
    held_ = child_ > 0 && ::read(pipeEnds[0], &answer, 1) == 1 && answer == 'y';
    ::close(pipeEnds[0]);
}

bool LeaseHolder::wasBroken() {
    if (child_ <= 0) return false;
    // A holder that was told has given its lease up by the time the open returned, and ends at once.
    int status = 0;
    bool ended = false;
    for (int tries = 0; tries < 300 && !ended; ++tries) {
        ended = ::waitpid(child_, &status, WNOHANG) == child_;
        if (!ended) ::usleep(10000);
    }
    if (!ended) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, &status, 0);
    }
    child_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == kBroken;
}

LeaseHolder::~LeaseHolder() {
    if (child_ > 0) wasBroken();
}
