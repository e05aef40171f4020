#pragma once

#include <ostream>
#include <string>

#include "options_file.h"

inline std::string stepName(SaveStep step) {
    const char* const names[] = {"Extended",        "ExtendedSynced",  "Written",  "WrittenSynced", "Truncated",
                                 "TruncatedSynced", "TemporarySynced", "Renamed",  "FolderSynced"};
    return names[static_cast<int>(step)];
}

// Beside SaveStep, where the tests' printing finds it.
inline void PrintTo(SaveStep step, std::ostream* out) { *out << stepName(step); }

// The text, followed by nothing but blanks: what JSON reads as that text.
inline bool isTextWithBlanks(const std::string& content, const std::string& text) {
    return content.starts_with(text) && content.find_first_not_of(" \t\r\n", text.size()) == std::string::npos;
}
