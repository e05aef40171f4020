#include "options_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace {

[[noreturn]] void throwErrno(const std::string& call, const std::filesystem::path& file) {
    throw std::system_error(errno, std::generic_category(), call + " " + file.string());
}

// Opening a FIFO must not wait for a writer, nor a terminal make itself the controlling one.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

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

void notify(const SaveStepHook& afterStep, SaveStep step) {
    if (afterStep) afterStep(step);
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// After a rename the folder holds the new entry; until the folder is synced a power cut may bring the old one back.
void syncFolder(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) throwErrno("open folder", folder);
    if (::fsync(fd.get()) != 0) throwErrno("fsync", folder);
    if (!fd.close()) throwErrno("close", folder);
}

// The temporary file beside the target; removed again unless it was renamed into place.
class TemporaryFile {
public:
    // Check created(): a folder that refuses the file is no error here, the caller then writes in place.
    explicit TemporaryFile(const std::filesystem::path& target) {
        std::filesystem::path hidden(".");
        hidden += target.filename();
        hidden += ".XXXXXX";
        // mkstemp puts the unique name in place of the X's of the pattern.
        std::string pattern = (folderOf(target) / hidden).string();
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
    // Over an existing file, or only where the name is free, so that a dangling link is never replaced.
    bool renameTo(const std::filesystem::path& target, bool replacing) {
        const int result = replacing ? ::rename(path_.c_str(), target.c_str())
                                     : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (result != 0) return false;
        path_.clear();
        return true;
    }
    const std::string& path() const { return path_; }

private:
    FileDescriptor fd_{-1};
    std::string path_;
};

// The file as it stands before the save: open for writing, and for reading where the user may, so that the bytes
// of a write that stopped part-way can be put back.
struct ExistingFile {
    FileDescriptor fd;
    struct stat status;
    bool readable;
    bool created;  // by this save, through the name: removed again when the save fails
};

ExistingFile describe(FileDescriptor fd, bool readable, bool created, const std::filesystem::path& file) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throwErrno("fstat", file);
    return ExistingFile{.fd = std::move(fd), .status = status, .readable = readable, .created = created};
}

// Nothing when the file is missing. A write-protected or locked file, or a folder of that name, must stay as it
// is even where the folder would allow replacing it, so the file itself has to accept writing.
std::optional<ExistingFile> openExisting(const std::filesystem::path& file) {
    for (const int access : {O_RDWR, O_WRONLY}) {
        FileDescriptor fd(::open(file.c_str(), access | kOpenFlags));
        if (fd.valid()) return describe(std::move(fd), access == O_RDWR, false, file);
        if (errno == ENOENT) return std::nullopt;
        if (errno != EACCES) break;
    }
    throwErrno("open for writing", file);
}

// Through the name, so that a dangling link gets its file where it points, by the system's rules for links.
ExistingFile createThroughName(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0666));
    if (!fd.valid()) throwErrno("create", file);
    return describe(std::move(fd), true, true, file);
}

// The name under which the system found the open file, when that name stands for the file itself right now: the
// file that a rename may replace.
std::optional<std::filesystem::path> nameOfOpenFile(const ExistingFile& existing) {
    std::error_code error;
    const auto name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(existing.fd.get()), error);
    if (error || !name.is_absolute()) return std::nullopt;
    struct stat named {};
    if (::lstat(name.c_str(), &named) != 0 || named.st_dev != existing.status.st_dev ||
        named.st_ino != existing.status.st_ino) {
        return std::nullopt;
    }
    return name;
}

// Extended attributes, POSIX ACLs among them (system.posix_acl_*), belong to the file and not to its text: a new
// file would not have them. A file system without attributes has none.
bool hasExtendedAttributes(int fd) {
    const ssize_t listed = ::flistxattr(fd, nullptr, 0);
    return listed > 0 || (listed < 0 && errno != ENOTSUP);
}

// The inode flags (append-only, immutable, no-dump, ...), or nothing on a file system that keeps none.
std::optional<int> inodeFlags(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
    return flags;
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

// The bytes written at the offset before the first failure, with errno telling the failure; all of them normally.
std::size_t writeAt(int fd, std::string_view bytes, off_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + off_t(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    return done;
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

// Writes the text to a temporary file in the target's folder and renames it over the target (or, with no existing
// file, onto the free name). False, with the target unchanged, when that would not keep the file as the user has
// it: the folder refuses the temporary file or the rename, the temporary file cannot take the owner, group or mode,
// or it comes out with attributes or inode flags that differ from the file's. A failed write throws.
bool replacedByRename(const std::filesystem::path& target, std::string_view text, const ExistingFile* existing,
                      const SaveStepHook& afterStep) {
    TemporaryFile temporary(target);
    if (!temporary.created()) return false;
    mode_t mode = creationMode();
    if (existing != nullptr) {
        if (::fchown(temporary.fd(), existing->status.st_uid, existing->status.st_gid) != 0) return false;
        mode = existing->status.st_mode & 07777;
    }
    // After the owner: changing the owner may clear the set-id bits.
    if (::fchmod(temporary.fd(), mode) != 0) return false;
    // A default ACL of the folder, or flags the folder hands down, would make the new file differ from the old.
    if (existing != nullptr &&
        (hasExtendedAttributes(temporary.fd()) || inodeFlags(temporary.fd()) != inodeFlags(existing->fd.get()))) {
        return false;
    }
    writeAll(temporary.fd(), text, temporary.path());
    if (::fsync(temporary.fd()) != 0) throwErrno("fsync", temporary.path());
    if (!temporary.close()) throwErrno("close", temporary.path());
    if (!temporary.renameTo(target, existing != nullptr)) return false;
    notify(afterStep, SaveStep::Renamed);
    syncFolder(folderOf(target));
    notify(afterStep, SaveStep::FolderSynced);
    return true;
}

// Writes over the file's own content, which keeps its owner, group, mode, attributes, flags and every hard link.
// JSON allows blanks after the value, so each step leaves a text that reads as the old or the new one: first the
// old text is lengthened with spaces to the new length, then the new text, padded with spaces to that length,
// goes over it in one write, and only then the file is cut to the new text. Should a write stop part-way (a full
// disk, a file-size limit), what it wrote is put back from the old text and the file cut to its old length; a file
// the user may not read has no old text to put back.
void writeInPlace(ExistingFile& existing, std::string_view text, const std::filesystem::path& target,
                  const SaveStepHook& afterStep) {
    const int fd = existing.fd.get();
    std::optional<std::string> old;
    if (existing.readable) {
        old = readAllFromStart(fd);
        if (!old) throwErrno("read", target);
    }
    const std::size_t oldSize = old ? old->size() : static_cast<std::size_t>(existing.status.st_size);
    const auto putBack = [&](std::size_t written) {
        const int error = errno;
        if (old) writeAt(fd, std::string_view(*old).substr(0, std::min(written, oldSize)), 0);
        if (::ftruncate(fd, static_cast<off_t>(oldSize)) == 0) ::fsync(fd);
        errno = error;
    };
    const std::size_t paddedSize = std::max(text.size(), oldSize);
    if (paddedSize > oldSize) {
        const std::string spaces(paddedSize - oldSize, ' ');
        if (writeAt(fd, spaces, static_cast<off_t>(oldSize)) != spaces.size()) {
            putBack(0);
            throwErrno("lengthen", target);
        }
        notify(afterStep, SaveStep::Extended);
    }
    std::string padded(text);
    padded.resize(paddedSize, ' ');
    if (const std::size_t written = writeAt(fd, padded, 0); written != padded.size()) {
        putBack(written);
        throwErrno("write", target);
    }
    notify(afterStep, SaveStep::Written);
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) throwErrno("truncate", target);
    notify(afterStep, SaveStep::Truncated);
    if (::fsync(fd) != 0) throwErrno("fsync", target);
    if (!existing.fd.close()) throwErrno("close", target);
}

// A file this save created, removed again so that a failed save leaves no file where there was none.
void removeCreated(const ExistingFile& existing, const std::optional<std::filesystem::path>& name) {
    if (!existing.created || !name) return;
    struct stat named {};
    if (::lstat(name->c_str(), &named) == 0 && named.st_dev == existing.status.st_dev &&
        named.st_ino == existing.status.st_ino) {
        ::unlink(name->c_str());
    }
}

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    FileDescriptor in(::open(file.c_str(), O_RDONLY | kOpenFlags));
    if (!in.valid()) return std::nullopt;
    // A FIFO would wait for a writer, a device such as /dev/zero read without end.
    struct stat status {};
    if (::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::optional<std::string> content = readAllFromStart(in.get());
    if (!in.close()) return std::nullopt;
    return content;
}

void replaceFileText(const std::filesystem::path& file, std::string_view text, const SaveStepHook& afterStep) {
    auto existing = openExisting(file);
    if (!existing) {
        if (replacedByRename(file, text, nullptr, afterStep)) return;
        // A dangling link, or a folder where no temporary file can be made (then this fails as well).
        existing = createThroughName(file);
    }
    if (!S_ISREG(existing->status.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file " + file.string());
    }
    const auto name = nameOfOpenFile(*existing);
    try {
        if (name && existing->status.st_nlink == 1 && !hasExtendedAttributes(existing->fd.get()) &&
            replacedByRename(*name, text, &*existing, afterStep)) {
            return;
        }
        writeInPlace(*existing, text, name.value_or(file), afterStep);
    } catch (const std::system_error&) {
        removeCreated(*existing, name);
        throw;
    }
}
