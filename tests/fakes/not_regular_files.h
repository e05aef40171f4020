#pragma once

// Names that stand for no regular file, as a table of cases for readers of the options file:
// opening a FIFO would wait for a writer, /dev/zero reads without end, /dev/null reads as empty.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>

struct NotAFile {
    const char* name;
    void (*make)(const std::filesystem::path& name);
};

inline void PrintTo(const NotAFile& c, std::ostream* os) { *os << c.name; }

inline const NotAFile kNotFiles[] = {
    {"Fifo", [](const std::filesystem::path& name) { ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0); }},
    {"LinkToDevZero", [](const std::filesystem::path& name) { std::filesystem::create_symlink("/dev/zero", name); }},
    {"LinkToDevNull", [](const std::filesystem::path& name) { std::filesystem::create_symlink("/dev/null", name); }},
};
