/*
 * Raises the soft open-file limit to the hard limit and reports any failure on the console without
 * stopping.
 */
#include "platform/descriptor_limit.h"

#include "common/console.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/resource.h>

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        say(std::string("Descriptor limit not raised: getrlimit: ") + std::strerror(errno));
        return;
    }
    // Already at the hard limit: nothing to raise, nothing printed.
    if (limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        say("Descriptor limit not raised, it stays at " + std::to_string(soft) + ": setrlimit: " +
            std::strerror(errno));
    }
}
