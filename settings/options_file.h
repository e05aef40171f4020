#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The whole content of a regular file, or nothing when opening, reading or closing it fails or the name stands for
// anything else (a FIFO, a device, a folder), which is never waited on or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

// The steps of a save that change the file system, in the order they happen; a test stops a save after each.
enum class SaveStep {
    Extended,      // in place: the old text followed by spaces up to the new text's length
    Written,       // in place: the new text followed by spaces up to the old text's length
    Truncated,     // in place: the new text alone
    Renamed,       // the temporary file holding the new text took the file's name
    FolderSynced,  // the rename is on the disk
};
using SaveStepHook = std::function<void(SaveStep)>;

// Puts the text in place of the content of the regular file that the name stands for, creating it when it is
// missing; a failure throws std::system_error and leaves the old content as it was (the old text, perhaps followed
// by spaces). Links are followed by the system, under its own rules.
// Where a new file can be everything the user has (a file under its only name, with no extended attributes, ACLs
// or inode flags, whose owner, group and mode a temporary file in its folder can take), the text goes to that
// temporary file and is renamed over the file only when fully written. Otherwise the file is written in place so
// that at every moment it holds the old or the new text, followed by spaces that JSON reads as blanks.
void replaceFileText(const std::filesystem::path& file, std::string_view text, const SaveStepHook& afterStep = {});
