#include "platform/regular_file_text.h"

#include <filesystem>
#include <fstream>
#include <system_error>

std::optional<std::string> readRegularFileText(const std::string& path) {
    // The type first: only a regular file is read, as on the other platforms.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return std::nullopt;
    }
    // istream::read turns a failing read (an I/O error) into badbit.
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        return std::nullopt;
    }
    in.clear();  // the end of the file left failbit behind; only close() may set it now
    in.close();
    if (in.fail()) {
        return std::nullopt;
    }
    return text;
}
