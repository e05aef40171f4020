/*
 * Creates a uniquely named folder under the system temporary folder for one test, and deletes it
 * with everything inside when the object goes away. write puts raw bytes into files inside it, and
 * fileContent reads them back, giving a marker text instead of failing when a file is unreadable.
 */
#include "temp_folder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

TempFolder::TempFolder() {
    const std::string pattern = (std::filesystem::temp_directory_path() / "qc_test.XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place and needs a writable, NUL-terminated buffer,
    // so the pattern is copied rather than passed as the string's const data.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Owner rights come back first so that a folder a test made read-only can still be emptied;
    // errors are ignored because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void TempFolder::write(const std::filesystem::path& relative, const std::string& bytes) const {
    std::filesystem::create_directories((path_ / relative).parent_path());
    writeFile(path_ / relative, bytes);
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::string fileContent(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing file compares as this text rather than throwing, so assertions on content stay
    // simple.
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
