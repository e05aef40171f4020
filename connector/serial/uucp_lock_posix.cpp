#include "serial/uucp_lock.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lock folder is writable by every user, so the entry may be anything: a FIFO or a terminal
// would block the read (or become the controlling terminal), a link may lead anywhere. Only a
// regular file is read; anything else holds no lock.
class LockFile {
public:
    explicit LockFile(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~LockFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // The file's first bytes, enough for either form; empty when it cannot be read.
    std::string head() const {
        if (!isRegularFile()) {
            return std::string();
        }
        char bytes[64];
        const ssize_t n = ::read(fd_, bytes, sizeof bytes);
        return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : std::string();
    }

private:
    bool isRegularFile() const {
        struct stat status{};
        return fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    }

    int fd_;
};

bool isAsciiNumberText(std::string_view text) {
    for (const char c : text) {
        if ((c < '0' || c > '9') && c != ' ' && c != '\n' && c != '\t' && c != '-') {
            return false;
        }
    }
    return true;
}

// The process number in either form, 0 when the text holds none.
long lockPid(const std::string& text) {
    if (text.size() == sizeof(int) && !isAsciiNumberText(text)) {
        int binary = 0;
        std::memcpy(&binary, text.data(), sizeof binary);
        return binary;
    }
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] < '0' || text[first] > '9') {
        return 0;
    }
    long pid = 0;
    for (std::size_t i = first; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        pid = pid * 10 + (text[i] - '0');
        if (pid > 0x7FFFFFFF) {
            return 0;
        }
    }
    return pid;
}

bool processLives(long pid) {
    // 0 and negative numbers would address process groups; they name no holder.
    if (pid <= 0) {
        return false;
    }
    // A process of another user may not be signalled, yet it lives.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

long liveUucpLockHolder(const std::filesystem::path& folder, const std::string& deviceName) {
    const long pid = lockPid(LockFile(folder / ("LCK.." + deviceName)).head());
    return processLives(pid) ? pid : 0;
}
