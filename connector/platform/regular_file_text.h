#pragma once

#include <optional>
#include <string>

// The whole content of the regular file at `path`, or nothing when it cannot be opened, read or
// closed, or when the name stands for anything but a regular file (a FIFO, a device, a folder):
// such a name is neither waited on nor read without end. One implementation per platform.
std::optional<std::string> readRegularFileText(const std::string& path);
