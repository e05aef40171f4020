#include "platform/standard_streams.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

void openClosedStandardStreams() {
    // In order, so that every lower number is open and the open takes the closed one.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        if (::open("/dev/null", O_RDWR) < 0) {
            throw std::system_error(errno, std::generic_category(), "open /dev/null");
        }
    }
}
