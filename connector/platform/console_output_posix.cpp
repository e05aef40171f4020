#include "platform/console_output.h"

#include <cerrno>
#include <string>

#include <poll.h>
#include <unistd.h>

void writeConsoleLine(ConsoleStream stream, std::string_view line) {
    const int fd = stream == ConsoleStream::standard_error ? STDERR_FILENO : STDOUT_FILENO;
    const std::string bytes = std::string(line) + '\n';
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written >= 0) {
            rest.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A console left non-blocking by another program that shares it: wait until it takes more.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
                return;
            }
        } else if (errno != EINTR) {
            return;  // gone (EPIPE, with SIGPIPE ignored), closed, or failing: the line is lost
        }
    }
}
