#pragma once

// A process that has a terminal open from the start and makes it its controlling terminal only
// when told to, as a getty or a shell may do at any moment: for the checks made around an open.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class TerminalTaker {
public:
    // Forks at once; the child opens `path` (without making it its terminal) before this returns.
    explicit TerminalTaker(const std::string& path) {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
            return;
        }
        const char* const name = path.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            // System calls only: the parent may have other threads.
            ::close(toChild[1]);
            ::close(fromChild[0]);
            const int fd = ::open(name, O_RDWR | O_NOCTTY);
            char step = fd >= 0 ? 'o' : 'e';
            if (::write(fromChild[1], &step, 1) != 1 || ::read(toChild[0], &step, 1) != 1) ::_exit(1);
            step = ::setsid() >= 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0 ? 't' : 'e';
            if (::write(fromChild[1], &step, 1) != 1) ::_exit(1);
            while (::read(toChild[0], &step, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        command_ = toChild[1];
        reply_ = fromChild[0];
        opened_ = answer() == 'o';
    }
    ~TerminalTaker() {
        ::close(command_);
        ::close(reply_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    TerminalTaker(const TerminalTaker&) = delete;
    TerminalTaker& operator=(const TerminalTaker&) = delete;

    bool opened() const { return opened_; }
    pid_t pid() const { return pid_; }

    // Makes the terminal the child's controlling terminal; true once it is.
    bool take() {
        const char step = 't';
        return ::write(command_, &step, 1) == 1 && answer() == 't';
    }

private:
    char answer() const {
        char step = 'e';
        return ::read(reply_, &step, 1) == 1 ? step : 'e';
    }

    pid_t pid_ = -1;
    int command_ = -1;
    int reply_ = -1;
    bool opened_ = false;
};
