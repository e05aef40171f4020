#pragma once

#include <filesystem>
#include <string>

// A fresh folder under the system's temporary folder, removed with its content at the end of the test.
class TempFolder {
public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

    // Writes the bytes as they are to the file at `relative` inside the folder, making the folders on its way.
    void write(const std::filesystem::path& relative, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

// Writes the bytes as they are.
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// The bytes of the file, or "<missing>" when it cannot be read.
std::string fileContent(const std::filesystem::path& file);
