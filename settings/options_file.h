#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The whole content of a file, or nothing when opening, reading or closing it fails.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

// Puts the text in place of the file's content, creating the file when it is missing. The text goes to a
// temporary file in the same folder first and is renamed over the file only when fully written, so any
// failure (thrown as std::system_error) leaves the old content as it was.
void replaceFileText(const std::filesystem::path& file, std::string_view text);
