#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The whole content of a file, or nothing when opening, reading or closing it fails.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

// Puts the text in place of the content of the file, or of the file that a symbolic link names, creating it when
// it is missing; a failure throws std::system_error and leaves the old content as it was.
// Where the new file keeps everything the user has (a regular file with one link, whose owner, group and mode a
// temporary file in its folder can take), the text goes to that temporary file and is renamed over the file only
// when fully written. Otherwise (a folder the user cannot write in, another owner, hard links) the file is written
// in place, and a failed write puts the old text back.
void replaceFileText(const std::filesystem::path& file, std::string_view text);
