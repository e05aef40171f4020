#pragma once

#include <filesystem>
#include <string>

// The connector's own reading of "Options.json" in a folder, run as a program of its own, since the connector's
// code cannot be linked beside the editor's: the option lines and the checked object, or the error.
struct ConnectorReading {
    int status;          // 0 when the connector starts with the file
    std::string output;  // standard output and standard error together
};

ConnectorReading connectorReading(const std::filesystem::path& folder);
