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
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace {

[[noreturn]] void throwErrno(const std::string& call, const std::filesystem::path& file) {
    throw std::system_error(errno, std::generic_category(), call + " " + file.string());
}

// Creating a file opens whatever took the name meanwhile: a FIFO must not wait for a writer, nor a terminal make
// itself the controlling one.
constexpr int kCreateFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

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

bool isSameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// What a name stands for, seen without opening it: no FIFO waits for a writer, no device is touched, no lease that
// another program holds is broken.
struct LookedAt {
    FileDescriptor fd;
    struct stat status;
};

// Nothing, with errno telling why, when the name leads to nothing.
std::optional<LookedAt> lookAt(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::nullopt;
    return LookedAt{.fd = std::move(fd), .status = status};
}

// Opens the very file that was looked at, as a plain open would: a non-blocking open fails at once on a file under
// a lease, where this waits for the lease to be given up.
FileDescriptor reopen(const LookedAt& file, const std::filesystem::path& name, int access) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
    FileDescriptor fd(::open(self.c_str(), access | O_CLOEXEC));
    if (fd.valid() || errno != ENOENT) return fd;
    // Where /proc is not mounted, by the name again, and only if it still leads to that file.
    fd = FileDescriptor(::open(name.c_str(), access | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (fd.valid() && (::fstat(fd.get(), &status) != 0 || !isSameFile(status, file.status))) {
        errno = ENOENT;
        return FileDescriptor(-1);
    }
    return fd;
}

// The whole step of a save that makes what it changed last through a power cut.
void syncFile(int fd, const std::string& name, SaveStep step, const SaveStepHook& afterStep) {
    if (::fsync(fd) != 0) throwErrno("fsync", name);
    notify(afterStep, step);
}

// Whether the name stands for the file itself right now, not for a link to it.
bool names(const std::filesystem::path& name, const struct stat& file) {
    struct stat named {};
    return ::lstat(name.c_str(), &named) == 0 && isSameFile(named, file);
}

[[noreturn]] void throwReplaced(const std::filesystem::path& file) {
    throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy),
                            "another file took the name during the save " + file.string());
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

// A name that no other file in the folder is likely to have, as mkstemp makes one.
std::string uniqueSuffix() {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string suffix(6, ' ');
    for (char& letter : suffix) letter = kLetters[pick(random)];
    return suffix;
}

// The temporary file beside the target; removed again unless it was renamed into place.
class TemporaryFile {
public:
    // Check created(): a folder that refuses the file is no error here, the caller then writes in place.
    // Mode 0666 through the system's rules for new files, so that the folder's default ACL, or else the umask,
    // gives the new file its mode as it would to any other.
    explicit TemporaryFile(const std::filesystem::path& target) {
        std::filesystem::path hidden(".");
        hidden += target.filename();
        hidden += ".";
        const std::string prefix = (folderOf(target) / hidden).string();
        for (int attempt = 0; attempt < 100 && !fd_.valid(); ++attempt) {
            std::string name = prefix + uniqueSuffix();
            fd_ = FileDescriptor(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd_.valid()) {
                path_ = std::move(name);
            } else if (errno != EEXIST) {
                break;
            }
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    bool created() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    bool close() { return fd_.close(); }

    // Only where the name is free, so that a dangling link, or a file made meanwhile, is never replaced.
    bool renameOntoFreeName(const std::filesystem::path& target) {
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) return false;
        path_.clear();
        return true;
    }

    // Only in place of the file that was opened. The two names are exchanged, which shows what stood under the
    // target's name at that moment; anything else than that file is given its name back and the save fails.
    // False, with nothing changed, when the folder refuses the exchange.
    bool replace(const std::filesystem::path& target, const struct stat& opened) {
        if (!exchange(target)) return false;
        if (!names(path_, opened)) {
            // Should the exchange back fail, what now stands under the temporary name is the other program's.
            if (!exchange(target)) path_.clear();
            throwReplaced(target);
        }
        ::unlink(path_.c_str());
        path_.clear();
        return true;
    }

    const std::string& path() const { return path_; }

private:
    bool exchange(const std::filesystem::path& target) const {
        return ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
    }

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
    const auto found = lookAt(file);
    if (!found) {
        if (errno == ENOENT) return std::nullopt;
        throwErrno("open for writing", file);
    }
    if (!S_ISREG(found->status.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file " + file.string());
    }
    for (const int access : {O_RDWR, O_WRONLY}) {
        FileDescriptor fd = reopen(*found, file, access);
        if (fd.valid()) return describe(std::move(fd), access == O_RDWR, false, file);
        if (errno != EACCES) break;
    }
    throwErrno("open for writing", file);
}

// Through the name, so that a dangling link gets its file where it points, by the system's rules for links.
ExistingFile createThroughName(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | kCreateFlags, 0666));
    if (!fd.valid()) throwErrno("create", file);
    return describe(std::move(fd), true, true, file);
}

// The name under which the system found the open file, when that name stands for the file itself right now: the
// file that a rename may replace.
std::optional<std::filesystem::path> nameOfOpenFile(const ExistingFile& existing) {
    std::error_code error;
    const auto name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(existing.fd.get()), error);
    if (error || !name.is_absolute()) return std::nullopt;
    if (!names(name, existing.status)) return std::nullopt;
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
// or it comes out with attributes or inode flags that differ from the file's. A failed write throws, and so does a
// name that another program gave to something else meanwhile.
bool replacedByRename(const std::filesystem::path& target, std::string_view text, const ExistingFile* existing,
                      const SaveStepHook& afterStep) {
    TemporaryFile temporary(target);
    if (!temporary.created()) return false;
    if (existing != nullptr) {
        if (::fchown(temporary.fd(), existing->status.st_uid, existing->status.st_gid) != 0) return false;
        // After the owner: changing the owner may clear the set-id bits.
        if (::fchmod(temporary.fd(), existing->status.st_mode & 07777) != 0) return false;
        // A default ACL of the folder, or flags the folder hands down, would make the new file differ from the old.
        if (hasExtendedAttributes(temporary.fd()) || inodeFlags(temporary.fd()) != inodeFlags(existing->fd.get())) {
            return false;
        }
    }
    writeAll(temporary.fd(), text, temporary.path());
    syncFile(temporary.fd(), temporary.path(), SaveStep::TemporarySynced, afterStep);
    if (!temporary.close()) throwErrno("close", temporary.path());
    const bool renamed =
        existing != nullptr ? temporary.replace(target, existing->status) : temporary.renameOntoFreeName(target);
    if (!renamed) return false;
    notify(afterStep, SaveStep::Renamed);
    // The name now reads as the new text: the save has gone through. Syncing the folder makes the rename last
    // through a power cut where it can; a folder the user may write in but not read cannot be opened for it.
    try {
        syncFolder(folderOf(target));
        notify(afterStep, SaveStep::FolderSynced);
    } catch (const std::system_error&) {
    }
    return true;
}

// Writes over the file's own content, which keeps its owner, group, mode, attributes, flags and every hard link.
// JSON allows blanks after the value, so each step leaves a text that reads as the old or the new one: first the
// old text is lengthened with spaces to the new length, then the new text, padded with spaces to that length,
// goes over it in one write, and only then the file is cut to the new text. Each step is synced before the next:
// a power cut may keep a step's bytes but lose a length it changed, which would cut the new text short. Should a
// step fail before the new text is on the disk (a full disk, a file-size limit, a failed sync), what was written is
// put back from the old text and the file cut to its old length; a file the user may not read has no old text to
// put back. Once the new text is on the disk, cutting off the spaces is only tidying.
void writeInPlace(ExistingFile& existing, std::string_view text, const std::filesystem::path& target,
                  const SaveStepHook& afterStep) {
    const int fd = existing.fd.get();
    std::optional<std::string> old;
    if (existing.readable) {
        old = readAllFromStart(fd);
        if (!old) throwErrno("read", target);
    }
    const std::size_t oldSize = old ? old->size() : static_cast<std::size_t>(existing.status.st_size);
    const std::size_t paddedSize = std::max(text.size(), oldSize);
    std::size_t written = 0;  // bytes of the padded new text over the old text
    try {
        if (paddedSize > oldSize) {
            const std::string spaces(paddedSize - oldSize, ' ');
            if (writeAt(fd, spaces, static_cast<off_t>(oldSize)) != spaces.size()) throwErrno("lengthen", target);
            notify(afterStep, SaveStep::Extended);
            syncFile(fd, target.string(), SaveStep::ExtendedSynced, afterStep);
        }
        std::string padded(text);
        padded.resize(paddedSize, ' ');
        written = writeAt(fd, padded, 0);
        if (written != padded.size()) throwErrno("write", target);
        notify(afterStep, SaveStep::Written);
        syncFile(fd, target.string(), SaveStep::WrittenSynced, afterStep);
    } catch (const std::system_error&) {
        if (old) writeAt(fd, std::string_view(*old).substr(0, std::min(written, oldSize)), 0);
        if (::ftruncate(fd, static_cast<off_t>(oldSize)) == 0) ::fsync(fd);
        throw;
    }
    if (text.size() < paddedSize && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0) {
        notify(afterStep, SaveStep::Truncated);
        try {
            syncFile(fd, target.string(), SaveStep::TruncatedSynced, afterStep);
        } catch (const std::system_error&) {
        }
    }
}

// A file this save created, removed again so that a failed save leaves no file where there was none.
void removeCreated(const ExistingFile& existing, const std::optional<std::filesystem::path>& name) {
    if (existing.created && name && names(*name, existing.status)) ::unlink(name->c_str());
}

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    // A FIFO would wait for a writer, a device such as /dev/zero read without end.
    const auto found = lookAt(file);
    if (!found || !S_ISREG(found->status.st_mode)) return std::nullopt;
    FileDescriptor in = reopen(*found, file, O_RDONLY);
    if (!in.valid()) return std::nullopt;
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
        // The file may have been moved away and the name given to another: a save into it would be lost.
        if (name && !names(*name, existing->status)) throwReplaced(*name);
        writeInPlace(*existing, text, name.value_or(file), afterStep);
    } catch (const std::system_error&) {
        removeCreated(*existing, name);
        throw;
    }
}
