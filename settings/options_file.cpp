#include "options_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace {

// As many links as the system itself follows before it gives up with ELOOP.
constexpr int kMaxLinksFollowed = 40;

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
    // Check created(): a folder that refuses the file is no error here, the caller then writes in place.
    explicit TemporaryFile(const std::filesystem::path& target) {
        const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        std::filesystem::path hidden(".");
        hidden += target.filename();
        hidden += ".XXXXXX";
        // mkstemp puts the unique name in place of the X's of the pattern.
        std::string pattern = (folder / hidden).string();
        fd_ = FileDescriptor(::mkstemp(pattern.data()));
        if (fd_.valid()) path_ = std::move(pattern);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    bool created() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    bool close() { return fd_.close(); }
    bool renameTo(const std::filesystem::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) return false;
        path_.clear();
        return true;
    }
    const std::string& path() const { return path_; }

private:
    FileDescriptor fd_{-1};
    std::string path_;
};

// The file that the name finally stands for: a symbolic link is followed to the file it names, which need not
// exist yet (the save then creates it there, as opening the link would).
std::filesystem::path linkTarget(std::filesystem::path file) {
    for (int followed = 0;; ++followed) {
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return file;
        if (followed == kMaxLinksFollowed) {
            errno = ELOOP;
            throwErrno("follow links of", file);
        }
        const std::filesystem::path named = std::filesystem::read_symlink(file);
        // A relative link is taken from the folder that holds it.
        file = named.is_absolute() ? named : file.parent_path() / named;
    }
}

// The file as it stands before the save: open for writing, and for reading where the user may, so that its text
// can be put back.
struct ExistingFile {
    FileDescriptor fd;
    struct stat status;
    bool readable;
};

// Nothing when the file is missing. A write-protected or locked file, or a folder of that name, must stay as it
// is even where the folder would allow replacing it, so the file itself has to accept writing.
std::optional<ExistingFile> openExisting(const std::filesystem::path& file) {
    for (const int access : {O_RDWR, O_WRONLY}) {
        FileDescriptor fd(::open(file.c_str(), access | O_CLOEXEC));
        if (fd.valid()) {
            struct stat status {};
            if (::fstat(fd.get(), &status) != 0) throwErrno("fstat", file);
            return ExistingFile{.fd = std::move(fd), .status = status, .readable = access == O_RDWR};
        }
        if (errno == ENOENT) return std::nullopt;
        if (errno != EACCES) break;
    }
    throwErrno("open for writing", file);
}

mode_t creationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

void writeAll(int fd, std::string_view text, const std::string& name) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throwErrno("write", name);
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void writeAllFromStart(int fd, std::string_view text, const std::filesystem::path& name) {
    off_t offset = 0;
    while (!text.empty()) {
        const ssize_t written = ::pwrite(fd, text.data(), text.size(), offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throwErrno("write", name);
        text.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
}

std::optional<std::string> readAllFromStart(int fd) {
    std::string content;
    char block[4096];
    for (;;) {
        const ssize_t count = ::pread(fd, block, sizeof block, static_cast<off_t>(content.size()));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) return content;
        content.append(block, static_cast<std::size_t>(count));
    }
}

// Whether a new file put in place of this one by rename can be what the user had: the same regular file under its
// only name. Owner, group and mode are tried on the temporary file itself.
bool renameKeepsFile(const ExistingFile& existing) {
    return S_ISREG(existing.status.st_mode) && existing.status.st_nlink == 1;
}

// Writes the text to a temporary file in the target's folder and renames it over the target. False, with the target
// unchanged, when that would not keep the file as the user has it: the folder refuses the temporary file or the
// rename, or the temporary file cannot take the owner, group or mode. A failed write of the temporary file throws.
bool replacedByRename(const std::filesystem::path& target, std::string_view text, const ExistingFile* existing) {
    TemporaryFile temporary(target);
    if (!temporary.created()) return false;
    mode_t mode = creationMode();
    if (existing != nullptr) {
        if (::fchown(temporary.fd(), existing->status.st_uid, existing->status.st_gid) != 0) return false;
        mode = existing->status.st_mode & 07777;
    }
    // After the owner: changing the owner may clear the set-id bits.
    if (::fchmod(temporary.fd(), mode) != 0) return false;
    writeAll(temporary.fd(), text, temporary.path());
    if (::fsync(temporary.fd()) != 0) throwErrno("fsync", temporary.path());
    if (!temporary.close()) throwErrno("close", temporary.path());
    return temporary.renameTo(target);
}

// Writes over the file's own content, which keeps its owner, group, mode and every hard link. Should the write
// fail (a full disk), the old text is written back: it fits where it stood, since writing starts over it instead
// of freeing it first. A file the user may not read has no old text to put back.
void writeInPlace(ExistingFile& existing, std::string_view text, const std::filesystem::path& target) {
    const int fd = existing.fd.get();
    std::optional<std::string> old;
    if (existing.readable && S_ISREG(existing.status.st_mode)) {
        old = readAllFromStart(fd);
        if (!old) throwErrno("read", target);
    }
    try {
        writeAllFromStart(fd, text, target);
        if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) throwErrno("truncate", target);
        if (::fsync(fd) != 0) throwErrno("fsync", target);
    } catch (const std::system_error&) {
        if (old) {
            try {
                writeAllFromStart(fd, *old, target);
                if (::ftruncate(fd, static_cast<off_t>(old->size())) == 0) ::fsync(fd);
            } catch (const std::system_error&) {
                // Nothing more can be done for the old text; the first failure is the one to report.
            }
        }
        throw;
    }
    if (!existing.fd.close()) throwErrno("close", target);
}

// A missing file that no temporary file could stand in for: created in place, and removed again when the write
// fails, so that a failed save leaves no file where there was none.
void createInPlace(const std::filesystem::path& target, std::string_view text) {
    FileDescriptor created(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!created.valid()) throwErrno("create", target);
    try {
        writeAll(created.get(), text, target.string());
        if (::fsync(created.get()) != 0) throwErrno("fsync", target);
        if (!created.close()) throwErrno("close", target);
    } catch (const std::system_error&) {
        ::unlink(target.c_str());
        throw;
    }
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
    const std::filesystem::path target = linkTarget(file);
    auto existing = openExisting(target);
    if (!existing) {
        if (!replacedByRename(target, text, nullptr)) createInPlace(target, text);
        return;
    }
    if (renameKeepsFile(*existing) && replacedByRename(target, text, &*existing)) return;
    writeInPlace(*existing, text, target);
}
