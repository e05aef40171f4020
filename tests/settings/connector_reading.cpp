#include "connector_reading.h"

#include <sys/wait.h>

#include <cstdio>
#include <memory>

ConnectorReading connectorReading(const std::filesystem::path& folder) {
    // Bounded in time, so that a reader that waits for ever fails the test instead of hanging it.
    const std::string command = "cd '" + folder.string() + "' && timeout 60 '" OPTIONS_READ_PROGRAM "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {-1, "<cannot run the connector's reading>"};
    std::string output;
    char block[4096];
    for (std::size_t count; (count = std::fread(block, 1, sizeof block, pipe.get())) > 0;) output.append(block, count);
    // pclose gives the exit status, which the deleter would drop.
    const int raw = ::pclose(pipe.release());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, output};
}
