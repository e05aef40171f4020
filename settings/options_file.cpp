#include "options_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace {

[[noreturn]] void throwErrno(const std::string& call, const std::filesystem::path& file) {
    throw std::system_error(errno, std::generic_category(), call + " " + file.string());
}

// An open file descriptor; closing is checked explicitly where a failed close must count as a failure.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // False when the close reports an error (such as a delayed write error).
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// The temporary file beside the target; removed again unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target) {
        const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        std::filesystem::path hidden(".");
        hidden += target.filename();
        hidden += ".XXXXXX";
        // mkstemp puts the unique name in place of the X's of the pattern.
        std::string pattern = (folder / hidden).string();
        fd_ = FileDescriptor(::mkstemp(pattern.data()));
        if (!fd_.valid()) throwErrno("mkstemp", pattern);
        path_ = std::move(pattern);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }
    bool close() { return fd_.close(); }
    void renameTo(const std::filesystem::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) throwErrno("rename to", target);
        path_.clear();
    }
    const std::string& path() const { return path_; }

private:
    FileDescriptor fd_{-1};
    std::string path_;
};

void writeAll(int fd, std::string_view text, const std::string& name) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throwErrno("write", name);
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

mode_t creationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A write-protected or locked file must stay as it is, even though the folder would allow replacing it:
// so the file itself has to accept writing. Gives the mode the new file takes over.
mode_t modeForReplacement(const std::filesystem::path& file) {
    FileDescriptor existing(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!existing.valid()) {
        if (errno == ENOENT) return creationMode();
        throwErrno("open for writing", file);
    }
    struct stat status {};
    if (::fstat(existing.get(), &status) != 0) throwErrno("fstat", file);
    return status.st_mode & 07777;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    FileDescriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return std::nullopt;
    std::string content;
    char block[4096];
    for (;;) {
        const ssize_t count = ::read(in.get(), block, sizeof block);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        content.append(block, static_cast<std::size_t>(count));
    }
    if (!in.close()) return std::nullopt;
    return content;
}

void replaceFileText(const std::filesystem::path& file, std::string_view text) {
    const mode_t mode = modeForReplacement(file);
    TemporaryFile temporary(file);
    writeAll(temporary.fd(), text, temporary.path());
    if (::fchmod(temporary.fd(), mode) != 0) throwErrno("fchmod", temporary.path());
    if (::fsync(temporary.fd()) != 0) throwErrno("fsync", temporary.path());
    if (!temporary.close()) throwErrno("close", temporary.path());
    temporary.renameTo(file);
}
