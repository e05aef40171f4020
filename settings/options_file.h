#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The whole content of a regular file, or nothing when opening, reading or closing it fails or the name stands for
// anything else (a FIFO, a device, a folder), which is never waited on or read. A regular file is opened as a plain
// open opens it: while another program gives up its lease on the file, this waits.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

// The steps of a save that change the file system or make a change last, in the order they happen; a test stops a
// save after each. A hook may throw std::system_error at a step that syncs, as that sync failing would.
enum class SaveStep {
    Extended,         // in place: the old text followed by spaces up to the new text's length
    ExtendedSynced,   // that length is on the disk, before anything is written over the old text
    Written,          // in place: the new text followed by spaces up to the old text's length
    WrittenSynced,    // the new text is on the disk: the save has gone through
    Truncated,        // in place: the new text alone
    TruncatedSynced,  // the shorter length is on the disk
    TemporarySynced,  // the temporary file holding the new text is on the disk, not yet under the name
    Renamed,          // the temporary file took the file's name: the save has gone through
    FolderSynced,     // the rename is on the disk
};
using SaveStepHook = std::function<void(SaveStep)>;

// Puts the text in place of the content of the regular file that the name stands for, creating it when it is
// missing. Links are followed by the system, under its own rules.
// Where a new file can be everything the user has (a file under its only name, with no extended attributes, ACLs
// or inode flags, whose owner, group and mode a temporary file in its folder can take), the text goes to that
// temporary file and takes the file's name only when fully written and synced, and only from the file that was
// opened: when another program has put something else under the name meanwhile, that stays and the save fails.
// Otherwise the file is written in place so that at every moment, through a power cut as well, it holds the old or
// the new text, followed by spaces that JSON reads as blanks.
// A failure throws std::system_error and leaves the old text (perhaps followed by spaces): before the new text is
// in place, what was written is put back. Once the new text is in place (renamed, or written and synced), the save
// has gone through and nothing that follows counts as a failure: the folder's sync (a folder the user may write in
// but not read cannot be opened for it) or cutting off the spaces may fail and leave the new text as it reads.
void replaceFileText(const std::filesystem::path& file, std::string_view text, const SaveStepHook& afterStep = {});
