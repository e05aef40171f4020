#include "platform/regular_file_text.h"
#include "platform/file_descriptor_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::optional<std::string> readRegularFileText(const std::string& path) {
    // The type first, through a descriptor that opens nothing: a FIFO is not waited on and a device
    // is not opened. O_NONBLOCK would do the same, but it also turns the wait for a lease that
    // another program holds on a regular file into a failure.
    const FileDescriptor name(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat named {};
    if (name.get() < 0 || ::fstat(name.get(), &named) != 0 || !S_ISREG(named.st_mode)) {
        return std::nullopt;
    }
    // A plain open, which waits until a lease is given up.
    FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (in.get() < 0 || ::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(in.get(), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(count));
    }
    if (!in.close()) {
        return std::nullopt;
    }
    return text;
}
