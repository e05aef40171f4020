/*
 * Tests replaceFileText and readWholeFile, the file layer under optionsSave and optionsRead, on
 * real files in a temporary folder. A plain save writes a temporary file, syncs it, renames it
 * over the name and syncs the folder. A hard-linked file is instead written in place: extended or
 * truncated, with a sync after each step. An optional callback receives every SaveStep, and tests
 * use it to record the order, throw like a failing sync, or swap the name between steps. The
 * checks cover content, mode, extended attributes, inode flags, leftover temporary files, names
 * that are not files, permission limits, leases and the connector's acceptance.
 */
#include "options_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include "connector_reading.h"
#include "editor_options.h"
#include "fakes/bounded_child.h"
#include "fakes/not_regular_files.h"
#include "lease_holder.h"
#include "save_steps.h"
#include "temp_folder.h"

namespace {

// Its size (including the NUL) is the file-size limit in FailedWriteLeavesOldContent, so any
// longer text fails to fit.
constexpr char kOldText[] = R"({"Sliding": 2})";
constexpr char kNewText[] = R"({"Sliding": 4, "FrontPanel": 0, "Brightness": 6, "Note": "long enough"})";

class OptionsFileTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return folder / "Options.json"; }
    std::size_t entriesInFolder() const {
        // A count of 1 shows that no temporary file is left beside the options file.
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder.path()), {}));
    }

    TempFolder folder;
};

// Runs the check as a user without privileges, where permission bits bind (root passes them by).
bool runUnprivileged(const std::function<bool()>& check) {
    // Without root the check runs right here. Under root it forks, so dropping ids does not affect
    // the test process.
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    if (child == 0) {
        // The gid is dropped before the uid, because after setuid a process without privileges can
        // no longer change its gid. A failed drop counts as a failed check.
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(dropped && check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Passes only on a normal exit with 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lets writes beyond a few bytes fail, like a full disk, for as long as it lives.
class FileSizeLimit {
public:
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // process.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // Restores the limit and the handler that were saved, so later tests write freely.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit saved_{};
    sighandler_t previousHandler_;
};

TEST_F(OptionsFileTest, CreatesMissingFileWithExactText) {
    // With no file yet, the save creates it.
    replaceFileText(file(), kNewText);
    EXPECT_EQ(fileContent(file()), kNewText);
    EXPECT_EQ(entriesInFolder(), 1u);
}

TEST_F(OptionsFileTest, ReplacesWholeContentAndKeepsMode) {
    // The old content is twice as long as the new text, so a leftover tail after the replace would
    // show.
    writeFile(file(), std::string(kNewText) + kNewText);
    std::filesystem::permissions(file(), std::filesystem::perms(0640));
    replaceFileText(file(), kOldText);
    EXPECT_EQ(fileContent(file()), kOldText);
    EXPECT_EQ(std::filesystem::status(file()).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(entriesInFolder(), 1u);
}

TEST_F(OptionsFileTest, FailedWriteLeavesOldContent) {
    writeFile(file(), kOldText);
    {
        // 15 bytes: enough for the old text but not for the new one.
        const FileSizeLimit limit(sizeof kOldText);
        EXPECT_THROW(replaceFileText(file(), kNewText), std::system_error);
    }
    EXPECT_EQ(fileContent(file()), kOldText);
    EXPECT_EQ(entriesInFolder(), 1u) << "the temporary file must be removed";
}

TEST_F(OptionsFileTest, FolderOfThatNameStays) {
    // A directory takes the file's name; the save must fail and leave it in place.
    std::filesystem::create_directory(file());
    EXPECT_THROW(replaceFileText(file(), kNewText), std::system_error);
    EXPECT_TRUE(std::filesystem::is_directory(file()));
    EXPECT_EQ(entriesInFolder(), 1u);
}

TEST_F(OptionsFileTest, MissingFolderFails) {
    EXPECT_THROW(replaceFileText(folder / "absent" / "Options.json", kNewText), std::system_error);
}

// The folder allows replacing the file, but the file itself is write-protected: it must stay as it was.
TEST_F(OptionsFileTest, WriteProtectedFileUnchanged) {
    writeFile(file(), kOldText);
    std::filesystem::permissions(file(), std::filesystem::perms(0444));
    // The folder allows everything, so only the file's own mode 0444 can stop the save.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);

    // Under root the mode bits would not apply, so the save runs without privileges.
    const bool reported = runUnprivileged([this] {
        Options options = parseOptionsText(R"({"Sliding":2,"FrontPanel":1,"Brightness":3})");
        std::vector<std::string> lines;
        optionsSave(
            options, {"4", "Disabled", "6"}, [&](std::string_view line) { lines.emplace_back(line); }, file());
        return lines == std::vector<std::string>{"Problem saving options"};
    });
    EXPECT_TRUE(reported);
    EXPECT_EQ(fileContent(file()), kOldText);
    EXPECT_EQ(entriesInFolder(), 1u);
}

TEST_F(OptionsFileTest, ReadsWholeFileBytes) {
    // The length 13 is given because the text holds a NUL; the CR LF and 10000 trailing blanks
    // must also come back unchanged.
    const std::string bytes = std::string("{\"a\":\0\"b\"}\r\n", 13) + std::string(10000, ' ');
    writeFile(file(), bytes);
    EXPECT_EQ(readWholeFile(file()), bytes);
}

TEST_F(OptionsFileTest, ReadsEmptyFileAsEmptyText) {
    writeFile(file(), "");
    EXPECT_EQ(readWholeFile(file()), std::string());
}

TEST_F(OptionsFileTest, UnreadableGivesNothing) {
    // A missing file and a directory both read as nothing, not as empty text.
    EXPECT_EQ(readWholeFile(file()), std::nullopt);
    std::filesystem::create_directory(file());
    EXPECT_EQ(readWholeFile(file()), std::nullopt);
}

TEST_F(OptionsFileTest, NoAccessGivesNothing) {
    writeFile(file(), kOldText);
    std::filesystem::permissions(file(), std::filesystem::perms::none);
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    EXPECT_TRUE(runUnprivileged([this] { return !readWholeFile(file()).has_value(); }));
}

class NotAFileTest : public OptionsFileTest, public ::testing::WithParamInterface<NotAFile> {
protected:
    // make builds the name, such as a FIFO or a link. A failure inside it stops the test before
    // any check.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(GetParam().make(file())); }

    // What the name is: a FIFO, or the link with its target.
    std::string kind() const {
        // symlink_status looks at the link itself, not at its target.
        const auto status = std::filesystem::symlink_status(file());
        if (status.type() == std::filesystem::file_type::symlink) return "-> " + read_symlink(file()).string();
        return status.type() == std::filesystem::file_type::fifo ? "fifo" : "other";
    }
};

TEST_P(NotAFileTest, ReadsAsUnreadable) {
    // Opening a FIFO for reading can block. Running each check through runBounded and requiring
    // Passed means the read must come back without hanging.
    EXPECT_EQ(runBounded([this] { return !readWholeFile(file()).has_value(); }), ChildEnd::Passed);
    EXPECT_EQ(runBounded([this] {
                  std::vector<std::string> lines;
                  optionsRead([&](std::string_view line) { lines.emplace_back(line); }, file());
                  return lines == std::vector<std::string>{"Problem reading options", "Sliding = 3", "Brightness = 3"};
              }),
              ChildEnd::Passed);
}

TEST_P(NotAFileTest, SaveFailsAndLeavesIt) {
    // Recorded first, so a link that now points elsewhere, or a FIFO that was replaced, would show
    // up afterwards.
    const std::string before = kind();
    EXPECT_EQ(runBounded([this] {
                  try {
                      replaceFileText(file(), kNewText);
                  } catch (const std::system_error&) {
                      return true;
                  }
                  return false;
              }),
              ChildEnd::Passed);
    EXPECT_EQ(kind(), before);
    EXPECT_EQ(entriesInFolder(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Names, NotAFileTest, ::testing::ValuesIn(kNotFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// Every extended attribute of a file, by name.
std::map<std::string, std::string> attributesOf(const std::filesystem::path& file) {
    std::map<std::string, std::string> attributes;
    // The name list comes back as NUL-separated names; 4096 bytes are assumed to be enough for it.
    std::string names(4096, '\0');
    const ssize_t size = ::listxattr(file.c_str(), names.data(), names.size());
    // A listing failure gives a marker map instead of an empty one.
    if (size < 0) return {{"<cannot list>", ""}};
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t start = 0; start < names.size();) {
        // c_str() + start reads up to the next NUL, giving one name; start then skips past that
        // NUL.
        const std::string name = names.c_str() + start;
        std::string value(4096, '\0');
        const ssize_t length = ::getxattr(file.c_str(), name.c_str(), value.data(), value.size());
        // A failed getxattr records an empty value under the name.
        value.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
        attributes[name] = value;
        start += name.size() + 1;
    }
    return attributes;
}

int inodeFlagsOf(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = -1;
    // Returns -1 if the file cannot be opened or the flags cannot be read.
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    if (fd >= 0) ::close(fd);
    return flags;
}

// A POSIX access ACL as the system stores it: version 2, then (tag, permissions, id) entries in tag order.
std::string accessAcl(std::uint32_t extraUser) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    // Used where an entry carries no id.
    constexpr std::uint32_t kNoId = 0xFFFFFFFF;
    const Entry entries[] = {{0x01, 6, kNoId}, {0x02, 6, extraUser}, {0x04, 4, kNoId}, {0x10, 6, kNoId}, {0x20, 0, kNoId}};
    const std::uint32_t version = 2;
    // The version is written in host byte order, followed by each 8-byte Entry (2 + 2 + 4 bytes,
    // no padding).
    std::string bytes(reinterpret_cast<const char*>(&version), sizeof version);
    for (const Entry& entry : entries) bytes.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    return bytes;
}

// What a file can have beyond its text and mode; a new file made by rename would have none of it.
struct Extra {
    const char* name;
    // Returns false when the file system refuses, which makes the test skip.
    bool (*give)(const std::filesystem::path& file);  // false where the file system cannot hold it
};

// Lets gtest print the case by name instead of its raw bytes.
void PrintTo(const Extra& c, std::ostream* os) { *os << c.name; }

const Extra kExtras[] = {
    {"UserAttribute",
     [](const std::filesystem::path& f) { return ::setxattr(f.c_str(), "user.origin", "shop", 4, 0) == 0; }},
    {"AccessAcl",
     [](const std::filesystem::path& f) {
         const std::string acl = accessAcl(65534);
         return ::setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
     }},
    {"NoDumpFlag",
     [](const std::filesystem::path& f) {
         const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
         int flags = 0;
         // The comma operator adds the flag to what was read, and the flags are set only if that
         // read succeeded.
         const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags |= FS_NODUMP_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
         if (fd >= 0) ::close(fd);
         return set;
     }},
};

class KeptExtraTest : public OptionsFileTest, public ::testing::WithParamInterface<Extra> {};

TEST_P(KeptExtraTest, SaveKeepsIt) {
    writeFile(file(), kOldText);
    std::filesystem::permissions(file(), std::filesystem::perms(0640));
    // The test can only mean something where the file system holds this extra.
    if (!GetParam().give(file())) GTEST_SKIP() << "the file system of " << folder.path() << " cannot hold it";
    // Taken after give, so the comparison is against what the file really holds, mode included.
    const auto attributes = attributesOf(file());
    const int flags = inodeFlagsOf(file());
    const auto mode = std::filesystem::status(file()).permissions();

    replaceFileText(file(), kNewText);

    EXPECT_EQ(fileContent(file()), kNewText);
    EXPECT_EQ(attributesOf(file()), attributes);
    EXPECT_EQ(inodeFlagsOf(file()), flags);
    EXPECT_EQ(std::filesystem::status(file()).permissions(), mode);
    EXPECT_EQ(entriesInFolder(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Extras, KeptExtraTest, ::testing::ValuesIn(kExtras),
                         [](const auto& info) { return std::string(info.param.name); });

// A hard link makes the save write in place; the longer and the shorter of two texts, both options files.
const std::string kShortText = R"({"Sliding": 2, "FrontPanel": 1, "Brightness": 4})";
// Longer than kShortText, so saving one over the other lengthens or shortens the file.
const std::string kLongText = R"({"Sliding": 5, "Comment": "for the shop window", "FrontPanel": 0, "Brightness": 6})";

class InPlaceSaveTest : public OptionsFileTest {
protected:
    void writeHardLinked(const std::string& text) {
        writeFile(file(), text);
        // A second name gives a link count of 2, which makes the save write in place.
        std::filesystem::create_hard_link(file(), folder / "Saved.json");
    }
};

// A file-size limit between the two lengths, with SIGXFSZ ignored as the editor ignores it: the write stops short,
// the old text comes back and the save fails.
TEST_F(InPlaceSaveTest, FileSizeLimitFailureKeepsTheOldText) {
    writeHardLinked(kShortText);
    {
        // The limit lies between the two lengths, so the in-place write of the long text stops
        // partway.
        const FileSizeLimit limit(kShortText.size() + 10);
        EXPECT_THROW(replaceFileText(file(), kLongText), std::system_error);
    }
    EXPECT_EQ(fileContent(file()), kShortText);
    // A link count of 2 shows that the same file was written, not replaced by a new one.
    EXPECT_EQ(std::filesystem::hard_link_count(file()), 2u);
}

// The steps that a save takes, in their order: a rename is followed by a sync of the folder, which makes it last.
struct StepsCase {
    const char* name;
    bool hardLinked;
    std::string oldText;
    std::string newText;
    // Every step the callback should get, in order.
    std::vector<SaveStep> steps;
};

void PrintTo(const StepsCase& c, std::ostream* os) { *os << c.name; }

// Lengthening in place extends the file and syncs before writing. Shortening writes first and
// truncates after, syncing after each step.
const StepsCase kStepsCases[] = {
    {"Renamed", false, kShortText, kLongText, {SaveStep::TemporarySynced, SaveStep::Renamed, SaveStep::FolderSynced}},
    {"InPlaceLonger", true, kShortText, kLongText,
     {SaveStep::Extended, SaveStep::ExtendedSynced, SaveStep::Written, SaveStep::WrittenSynced}},
    {"InPlaceShorter", true, kLongText, kShortText,
     {SaveStep::Written, SaveStep::WrittenSynced, SaveStep::Truncated, SaveStep::TruncatedSynced}},
};

class SaveStepsTest : public OptionsFileTest, public ::testing::WithParamInterface<StepsCase> {};

TEST_P(SaveStepsTest, AreTakenInOrder) {
    const StepsCase& c = GetParam();
    writeFile(file(), c.oldText);
    if (c.hardLinked) std::filesystem::create_hard_link(file(), folder / "Saved.json");
    std::vector<SaveStep> steps;
    // The callback records each step as the save reaches it.
    replaceFileText(file(), c.newText, [&](SaveStep step) { steps.push_back(step); });
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(fileContent(file()), c.newText);
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveStepsTest, ::testing::ValuesIn(kStepsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A sync that fails, as a failing disk makes it: before the new text is in place the old one is put back and the
// save fails; after that the save has gone through, and says so.
struct SyncFault {
    const char* name;
    bool hardLinked;  // makes the save write in place
    std::string oldText;
    std::string newText;
    SaveStep failing;
    // True when the failing step comes after the new text is in place, so the save counts as done.
    bool saved;
};

void PrintTo(const SyncFault& c, std::ostream* os) { *os << c.name; }

// Only FolderSynced (after the rename) and TruncatedSynced (after the write) come once the new
// text is in place.
const SyncFault kSyncFaults[] = {
    {"TemporaryFile", false, kShortText, kLongText, SaveStep::TemporarySynced, false},
    {"FolderAfterRename", false, kShortText, kLongText, SaveStep::FolderSynced, true},
    {"Lengthened", true, kShortText, kLongText, SaveStep::ExtendedSynced, false},
    {"WrittenLonger", true, kShortText, kLongText, SaveStep::WrittenSynced, false},
    {"WrittenShorter", true, kLongText, kShortText, SaveStep::WrittenSynced, false},
    {"Truncated", true, kLongText, kShortText, SaveStep::TruncatedSynced, true},
};

class SyncFaultTest : public InPlaceSaveTest, public ::testing::WithParamInterface<SyncFault> {};

TEST_P(SyncFaultTest, OutcomeIsWhatTheFileHolds) {
    const SyncFault& c = GetParam();
    if (c.hardLinked) {
        writeHardLinked(c.oldText);
    } else {
        writeFile(file(), c.oldText);
    }
    bool reached = false;
    bool failed = false;
    try {
        replaceFileText(file(), c.newText, [&](SaveStep step) {
            if (step != c.failing) return;
            reached = true;
            // Throws from inside the save, as a failing fsync would.
            throw std::system_error(EIO, std::generic_category(), "fsync");
        });
    } catch (const std::system_error&) {
        failed = true;
    }
    // Without this a case whose step is never taken would pass without testing anything.
    ASSERT_TRUE(reached) << "the save never came to " << stepName(c.failing);
    EXPECT_EQ(failed, !c.saved);
    EXPECT_EQ(fileContent(file()), c.saved ? c.newText : c.oldText);
    // With a hard link, Saved.json is the second entry.
    EXPECT_EQ(entriesInFolder(), c.hardLinked ? 2u : 1u) << "no temporary file may be left";
}

INSTANTIATE_TEST_SUITE_P(Syncs, SyncFaultTest, ::testing::ValuesIn(kSyncFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program moves the file away while the new text is being written and puts something else under its name:
// that stays as it is, the moved file keeps the old text, and the save fails.
struct Takeover {
    const char* name;
    // Called with the options file's name once the file has been moved away.
    void (*take)(const std::filesystem::path& name);
    // Checks that what take left under the name is still there after the save.
    bool (*stillThere)(const std::filesystem::path& name);
};

void PrintTo(const Takeover& c, std::ostream* os) { *os << c.name; }

const Takeover kTakeovers[] = {
    {"OtherFile",
     [](const std::filesystem::path& name) {
         writeFile(name, "other");
         std::filesystem::permissions(name, std::filesystem::perms(0600));
     },
     [](const std::filesystem::path& name) {
         return !std::filesystem::is_symlink(name) && fileContent(name) == "other" &&
                std::filesystem::status(name).permissions() == std::filesystem::perms(0600);
     }},
    {"Link",
     [](const std::filesystem::path& name) {
         writeFile(name.parent_path() / "Other.json", "other");
         std::filesystem::create_symlink("Other.json", name);
     },
     [](const std::filesystem::path& name) {
         return std::filesystem::is_symlink(name) && std::filesystem::read_symlink(name) == "Other.json" &&
                fileContent(name) == "other";
     }},
    {"Folder", [](const std::filesystem::path& name) { std::filesystem::create_directory(name); },
     [](const std::filesystem::path& name) { return std::filesystem::is_directory(name); }},
};

class TakeoverTest : public OptionsFileTest, public ::testing::WithParamInterface<Takeover> {};

TEST_P(TakeoverTest, NameTakenDuringSaveStays) {
    const Takeover& c = GetParam();
    writeFile(file(), kOldText);
    const auto moved = folder / "Moved.json";
    bool taken = false;
    EXPECT_THROW(replaceFileText(file(), kNewText,
                                 [&](SaveStep step) {
                                     // After the temporary file is synced and before it is
                                     // renamed, the original is moved away and the name is reused.
                                     if (step != SaveStep::TemporarySynced) return;
                                     std::filesystem::rename(file(), moved);
                                     c.take(file());
                                     taken = true;
                                 }),
                 std::system_error);
    // Proves the swap really happened during the save.
    ASSERT_TRUE(taken);
    EXPECT_TRUE(c.stillThere(file()));
    EXPECT_EQ(fileContent(moved), kOldText);
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        entries.insert(entry.path().filename().string());
    }
    // The Link case's target is not a temporary file, so it is removed from the check.
    entries.erase("Other.json");
    EXPECT_EQ(entries, (std::set<std::string>{"Moved.json", "Options.json"})) << "no temporary file may be left";
}

INSTANTIATE_TEST_SUITE_P(Takeovers, TakeoverTest, ::testing::ValuesIn(kTakeovers),
                         [](const auto& info) { return std::string(info.param.name); });

// A new file gets its mode as any new file in the folder does: from the folder's default ACL where it has one.
TEST_F(OptionsFileTest, NewFileFollowsTheFolderDefaultAcl) {
    const std::string acl = accessAcl(65534);  // mask rw-, other ---
    // The same ACL bytes set as the folder's default ACL; a refusal means the file system has no
    // ACLs.
    if (::setxattr(folder.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "the file system of " << folder.path() << " has no ACLs";
    }
    replaceFileText(file(), kNewText);
    EXPECT_EQ(fileContent(file()), kNewText);
    EXPECT_EQ(std::filesystem::status(file()).permissions(), std::filesystem::perms(0660))
        << "group bits show the ACL's mask, the other bits its other entry";
    // The new file inherits an access ACL from the folder's default.
    EXPECT_EQ(attributesOf(file()).count("system.posix_acl_access"), 1u);
    EXPECT_EQ(entriesInFolder(), 1u);
}

// Another program holds a lease on the file, as a file server does for its clients: the editor's opening waits
// until the lease is given up, and then reads or saves the file as it is.
struct LeaseCase {
    const char* name;
    LeaseHolder::Kind kind;
    // True tests optionsSave, false tests optionsRead.
    bool saving;       // else reading
    bool breaksLease;  // a read lease lets others read at once
};

void PrintTo(const LeaseCase& c, std::ostream* os) { *os << c.name; }

// A reader's open breaks a write lease but not a read lease; a save breaks either kind.
const LeaseCase kLeaseCases[] = {
    {"ReadUnderWriteLease", LeaseHolder::Kind::Write, false, true},
    {"ReadUnderReadLease", LeaseHolder::Kind::Read, false, false},
    {"SaveUnderWriteLease", LeaseHolder::Kind::Write, true, true},
    {"SaveUnderReadLease", LeaseHolder::Kind::Read, true, true},
};

class LeaseTest : public OptionsFileTest, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(LeaseTest, FileIsReadAndSavedAsItIs) {
    const LeaseCase& c = GetParam();
    const std::string leased = R"({"Sliding":5,"FrontPanel":0,"Note":"kept","Brightness":7})";
    writeFile(file(), leased);
    // Parsed from the same text, so the save has its Options without reading the leased file
    // first.
    Options options = parseOptionsText(leased);
    LeaseHolder holder(file(), c.kind);
    // Leases need support from the file system; without it the test is skipped.
    if (!holder.held()) GTEST_SKIP() << "the file system of " << folder.path() << " gives no leases";

    std::vector<std::string> lines;
    const LineSink sink = [&](std::string_view line) { lines.emplace_back(line); };
    if (c.saving) {
        optionsSave(options, {"4", "Enabled", "6"}, sink, file());
        EXPECT_EQ(lines, std::vector<std::string>{});
        // Picked values replace Sliding, FrontPanel and Brightness in place, and "Note" keeps its
        // place.
        EXPECT_EQ(fileContent(file()), R"({"Sliding": 4, "FrontPanel": 1, "Note": "kept", "Brightness": 6})");
    } else {
        optionsRead(sink, file());
        EXPECT_EQ(lines, (std::vector<std::string>{"Sliding = 5", "Brightness = 7"}));
        EXPECT_EQ(fileContent(file()), leased);
    }
    // Also ends the holder process before the folder is removed.
    EXPECT_EQ(holder.wasBroken(), c.breaksLease);
}

INSTANTIATE_TEST_SUITE_P(Leases, LeaseTest, ::testing::ValuesIn(kLeaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The connector starts with every file the editor saves: a file that has more members than a client's message may
// have, saved unchanged, gains Brightness and FrontPanel.
TEST_F(OptionsFileTest, WideFileSavedUnchangedStartsTheConnector) {
    std::string members;
    // 62 members plus Sliding make 63; the save appends Brightness and FrontPanel, giving 65.
    for (int i = 0; i < 62; ++i) members += "\"m" + std::to_string(i) + "\":0,";
    writeFile(file(), "{" + members + "\"Sliding\":2}");
    const LineSink quiet = [](std::string_view) {};
    Options options = optionsRead(quiet, file());
    optionsSave(options, initialShownValues(options), quiet, file());
    ASSERT_TRUE(fileContent(file()).ends_with(R"("Sliding": 2, "Brightness": 3, "FrontPanel": 1})"));

    // Runs the connector's own reader on the saved file in this folder.
    const ConnectorReading reading = connectorReading(folder.path());
    EXPECT_EQ(reading.status, 0) << reading.output;
    // Besides a zero status, the connector's first three lines must match the saved values.
    EXPECT_TRUE(reading.output.starts_with("Sliding = 2\nFront Panel = Enabled\nLED Brightness = 3\n"))
        << reading.output;
}

}  // namespace
