// Saving as the user finds the file: behind a symbolic link, in a folder the user cannot write in, owned by
// someone else, with hard links, on a full disk. Each case saves as another user in a child process (root passes
// every permission by) and then checks what the file is afterwards: its bytes, owner, group, mode and links.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "connector_reading.h"
#include "editor_options.h"
#include "options_file.h"
#include "save_steps.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kOldText = R"({"Sliding": 2, "FrontPanel": 1, "Brightness": 4})";
// Longer than a page, so that it cannot be written where only the old text's page is left.
const std::string kNote(6000, 'n');
const std::string kReadText = R"({"Sliding":2,"Note":")" + kNote + R"(","FrontPanel":1,"Brightness":4})";
const ShownValues kPicked{"5", "Disabled", "6"};
const std::string kNewText = R"({"Sliding": 5, "Note": ")" + kNote + R"(", "FrontPanel": 0, "Brightness": 6})";
const Lines kProblem{"Problem saving options"};

constexpr uid_t kNobody = 65534;
constexpr gid_t kUsers = 100;
constexpr uid_t kUser = 1000;

struct Saver {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

const Saver kAsRoot{0, 0, {}};
const Saver kAsNobody{kNobody, kNobody, {}};
const Saver kAsUser{kUser, kUser, {}};
const Saver kAsUserInUsers{kUser, kUser, {kUsers}};

// How the editor's folder names the file.
enum class Naming {
    Plain,         // work/Options.json is the file
    RelativeLink,  // work/Options.json -> ../shared/Options.json
    AbsoluteLink,  // work/Options.json -> /.../shared/Options.json
    LinkToLink,    // work/Options.json -> ../shared/Current.json -> Options.json
    HardLink,      // work/Options.json and shared/Options.json are one file
    BindMount,     // shared/Options.json is mounted on work/Options.json, which no rename may replace
};

struct SaveCase {
    const char* name;
    Naming naming;
    mode_t folderMode;  // of the folder that holds the file, owned by root
    uid_t fileUid;
    gid_t fileGid;
    mode_t fileMode;
    Saver saver;
    bool fullDisk;  // the file's folder is a tmpfs with no room left beyond the old text
    bool saved;     // else "Problem saving options" and the old text
    bool inPlace;   // how the new text gets there: written over the old, else renamed over it
};

const SaveCase kSaveCases[] = {
    {"PlainFile", Naming::Plain, 0755, 0, 0, 0644, kAsRoot, false, true, false},
    {"RelativeLink", Naming::RelativeLink, 0755, 0, 0, 0644, kAsRoot, false, true, false},
    {"AbsoluteLink", Naming::AbsoluteLink, 0755, 0, 0, 0644, kAsRoot, false, true, false},
    {"LinkToLink", Naming::LinkToLink, 0755, 0, 0, 0644, kAsRoot, false, true, false},
    {"FolderNotReadable", Naming::Plain, 0333, kNobody, kNobody, 0644, kAsNobody, false, true, false},
    {"FolderNotWritable", Naming::Plain, 0755, kNobody, kNobody, 0644, kAsNobody, false, true, true},
    {"LinkIntoFolderNotWritable", Naming::RelativeLink, 0755, kNobody, kNobody, 0644, kAsNobody, false, true, true},
    {"StickyFolderOtherOwner", Naming::Plain, 01777, kNobody, kNobody, 0666, kAsUser, false, true, true},
    {"OtherOwnerAndGroup", Naming::Plain, 0777, kNobody, kUsers, 0664, kAsUserInUsers, false, true, true},
    {"OwnGroupNotHeld", Naming::Plain, 0777, kUser, kUsers, 0644, kAsUser, false, true, true},
    {"OwnerKeptByRoot", Naming::Plain, 0755, kNobody, kUsers, 0640, kAsRoot, false, true, false},
    {"HardLinks", Naming::HardLink, 0755, 0, 0, 0644, kAsRoot, false, true, true},
    {"HardLinksOtherOwner", Naming::HardLink, 0777, kNobody, kUsers, 0664, kAsUserInUsers, false, true, true},
    {"BindMountedFile", Naming::BindMount, 0755, kNobody, kUsers, 0640, kAsRoot, false, true, true},
    {"WriteProtected", Naming::Plain, 0777, 0, 0, 0444, kAsNobody, false, false, true},
    {"FullDisk", Naming::Plain, 0755, 0, 0, 0644, kAsRoot, true, false, false},
    {"FullDiskFolderNotWritable", Naming::Plain, 0755, kNobody, kNobody, 0644, kAsNobody, true, false, true},
    {"FullDiskHardLinks", Naming::HardLink, 0755, 0, 0, 0644, kAsRoot, true, false, true},
    {"FullDiskOtherOwner", Naming::Plain, 0777, kNobody, kUsers, 0664, kAsUserInUsers, true, false, true},
};

// The whole test program moves into a mount namespace of its own the first time it needs a tmpfs, so that no
// mount is ever seen outside it, nor outlives it.
void enterPrivateMountNamespace() {
    static const bool entered = [] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    ASSERT_TRUE(entered) << "cannot make a private mount namespace";
}

// A small tmpfs on a folder, unmounted again when the case ends.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const fs::path& folder) : folder_(folder) {}
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    ~SmallTmpfs() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }

    void mount() {
        enterPrivateMountNamespace();
        ASSERT_EQ(::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=16k,mode=0755"), 0) << std::strerror(errno);
        mounted_ = true;
    }

    // Takes up every block left, in this file.
    void fill(const fs::path& file) const {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(error, ENOSPC);
    }

private:
    fs::path folder_;
    bool mounted_ = false;
};

void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.name; }

// One file mounted on another name, unmounted again when the case ends.
class BindMount {
public:
    BindMount(const fs::path& file, const fs::path& name) : name_(name) {
        enterPrivateMountNamespace();
        mounted_ = ::mount(file.c_str(), name.c_str(), nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(mounted_) << std::strerror(errno);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    ~BindMount() {
        if (mounted_) ::umount2(name_.c_str(), MNT_DETACH);
    }

private:
    fs::path name_;
    bool mounted_ = false;
};

// Runs the body as the saver in a child process; gives the lines it printed, or "<saver failed>" when the child did
// not end normally. A body may end the child early with kStoppedStatus, as a save cut off there, after writing its
// last lines to the descriptor it is given: then "<stopped>" and those lines.
constexpr int kStoppedStatus = 3;

Lines runAs(const Saver& saver, const std::function<std::string(int out)>& body) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {"<no pipe>"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string out;
        const bool becameSaver = ::setgroups(saver.groups.size(), saver.groups.data()) == 0 &&
                                 ::setresgid(saver.gid, saver.gid, saver.gid) == 0 &&
                                 ::setresuid(saver.uid, saver.uid, saver.uid) == 0;
        out = becameSaver ? body(pipeEnds[1]) : "<cannot become the saver>\n";
        const bool written = ::write(pipeEnds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string out;
    char block[256];
    for (ssize_t count; (count = ::read(pipeEnds[0], block, sizeof block)) > 0;) out.append(block, count);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool stopped = WIFEXITED(status) && WEXITSTATUS(status) == kStoppedStatus;
    if (!stopped && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) return {"<saver failed>"};
    Lines lines;
    if (stopped) lines.push_back("<stopped>");
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(out.substr(start, end - start));
    }
    return lines;
}

// Runs optionsSave as the saver in a child process; gives the lines it printed.
Lines saveAs(const Saver& saver, const fs::path& file) {
    return runAs(saver, [&](int) {
        std::string out;
        Options options = parseOptionsText(kReadText);
        optionsSave(
            options, kPicked, [&](std::string_view line) { (out += line) += '\n'; }, file);
        return out;
    });
}

bool isInPlaceSync(SaveStep step) {
    return step == SaveStep::ExtendedSynced || step == SaveStep::WrittenSynced || step == SaveStep::TruncatedSynced;
}

// Saves the text as the saver and ends the child right after the step, as a kill or a power cut there would. Its
// last line tells what the file held at the last sync of a save in place: "synced:" and the content.
Lines saveStoppedAfter(const Saver& saver, const fs::path& file, const std::string& text, SaveStep stop) {
    return runAs(saver, [&](int out) {
        std::string synced;
        try {
            replaceFileText(file, text, [&](SaveStep step) {
                if (isInPlaceSync(step)) synced = "synced:" + fileContent(file) + "\n";
                if (step != stop) return;
                (void)!::write(out, synced.data(), synced.size());
                ::_exit(kStoppedStatus);
            });
        } catch (const std::system_error&) {
            return std::string("Problem saving options\n");
        }
        return std::string();
    });
}

// The old or the new text, followed by nothing but blanks.
bool isOldOrNewWithBlanks(const std::string& content) {
    return isTextWithBlanks(content, kOldText) || isTextWithBlanks(content, kNewText);
}

std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

struct stat statusOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status;
}

// work/ is the editor's folder; shared/ holds the file that a link names.
class SaveFolders : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "saving as other users needs root";
        // Other users must reach the folders: the temporary folder itself is only the owner's.
        fs::permissions(root.path(), fs::perms(0755));
    }

    void makeFolders() const {
        fs::create_directory(work());
        fs::create_directory(shared());
    }

    fs::path work() const { return root / "work"; }
    fs::path shared() const { return root / "shared"; }
    fs::path name() const { return work() / "Options.json"; }

    // The folder that holds the file itself.
    fs::path fileFolder(Naming naming) const { return naming == Naming::Plain ? work() : shared(); }

    TempFolder root;

    // Lays out the case's folders and file, as the saver then finds them.
    void prepare(const SaveCase& c, const std::string& oldText = kOldText) {
        const fs::path folder = fileFolder(c.naming);
        file = folder / "Options.json";
        // On the whole folder tree, so that hard links between work/ and shared/ stay possible.
        if (c.fullDisk) {
            ASSERT_NO_FATAL_FAILURE(tmpfs_.mount());
        }
        makeFolders();

        writeFile(file, oldText);
        ASSERT_EQ(::chown(file.c_str(), c.fileUid, c.fileGid), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
        workEntries = {"Options.json"};
        switch (c.naming) {
            case Naming::Plain:
                break;
            case Naming::RelativeLink:
                fs::create_symlink("../shared/Options.json", name());
                break;
            case Naming::AbsoluteLink:
                fs::create_symlink(file, name());
                break;
            case Naming::LinkToLink:
                fs::create_symlink("Options.json", shared() / "Current.json");
                fs::create_symlink("../shared/Current.json", name());
                sharedEntries.insert("Current.json");
                break;
            case Naming::HardLink:
                fs::create_hard_link(file, name());
                break;
            case Naming::BindMount:
                writeFile(name(), "");
                bound_.emplace(file, name());
                break;
        }
        if (c.naming != Naming::Plain) sharedEntries.insert("Options.json");
        linkText = fs::is_symlink(name()) ? fs::read_symlink(name()) : fs::path();
        if (c.fullDisk) {
            ASSERT_NO_FATAL_FAILURE(tmpfs_.fill(folder / "filler"));
            (c.naming == Naming::Plain ? workEntries : sharedEntries).insert("filler");
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        before = statusOf(file);
    }

    fs::path file;  // the file itself, which the name stands for
    std::set<std::string> workEntries;
    std::set<std::string> sharedEntries;
    fs::path linkText;  // of the name, when it is a symbolic link
    struct stat before {};

private:
    SmallTmpfs tmpfs_{root.path()};
    std::optional<BindMount> bound_;
};

class SaveCaseTest : public SaveFolders, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveCaseTest, KeepsWhatTheUserHas) {
    const SaveCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(c));

    EXPECT_EQ(saveAs(c.saver, name()), c.saved ? Lines{} : kProblem);

    EXPECT_EQ(fileContent(file), c.saved ? kNewText : kOldText);
    EXPECT_EQ(fileContent(name()), c.saved ? kNewText : kOldText);
    const struct stat after = statusOf(file);
    EXPECT_EQ(after.st_uid, c.fileUid);
    EXPECT_EQ(after.st_gid, c.fileGid);
    EXPECT_EQ(after.st_mode & 07777, c.fileMode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    if (c.naming == Naming::HardLink || c.naming == Naming::BindMount) {
        EXPECT_EQ(statusOf(name()).st_ino, after.st_ino) << "the two names must stay one file";
    }
    EXPECT_EQ(fs::is_symlink(name()), !linkText.empty()) << "a link must stay a link";
    if (!linkText.empty()) {
        EXPECT_EQ(fs::read_symlink(name()), linkText);
    }
    EXPECT_EQ(entriesOf(work()), workEntries) << "no temporary file may be left";
    EXPECT_EQ(entriesOf(shared()), sharedEntries) << "no temporary file may be left";
}

INSTANTIATE_TEST_SUITE_P(SaveCases, SaveCaseTest, ::testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A save cut off after each of the steps it takes, by a kill or by a power cut. A kill leaves the file as the system
// holds it; a power cut may also lose a length the file got since its last sync while its bytes are kept (ext4 in
// its default data=ordered does so), leaving what the file now holds over the synced content, cut to the synced
// length. Either way the file holds the old or the new text, perhaps followed by blanks, and the connector starts
// with it. The editor's text is longer than the old one; saved the other way round, the text gets shorter.
enum class Direction { Longer, Shorter };

// The steps that a case's save takes, each of which a row stops after.
std::vector<SaveStep> stepsOf(const SaveCase& c, Direction direction) {
    const bool longer = direction == Direction::Longer;
    // A full disk refuses every new block: a longer text, and the temporary file of a rename.
    const bool refused = c.fullDisk ? longer || !c.inPlace : !c.saved;
    if (refused) return {};
    if (!c.inPlace) {
        const bool folderReadable = c.saver.uid == 0 || (c.folderMode & 0004) != 0;
        if (!folderReadable) return {SaveStep::TemporarySynced, SaveStep::Renamed};
        return {SaveStep::TemporarySynced, SaveStep::Renamed, SaveStep::FolderSynced};
    }
    if (longer) return {SaveStep::Extended, SaveStep::ExtendedSynced, SaveStep::Written, SaveStep::WrittenSynced};
    return {SaveStep::Written, SaveStep::WrittenSynced, SaveStep::Truncated, SaveStep::TruncatedSynced};
}

struct StoppedRow {
    SaveCase saveCase;
    Direction direction;
    SaveStep stop;
};

void PrintTo(const StoppedRow& row, std::ostream* out) {
    *out << row.saveCase.name << (row.direction == Direction::Longer ? "_Longer" : "_Shorter") << "_StoppedAfter"
         << stepName(row.stop);
}

std::vector<StoppedRow> stoppedRows() {
    std::vector<StoppedRow> rows;
    for (const SaveCase& c : kSaveCases) {
        for (const Direction direction : {Direction::Longer, Direction::Shorter}) {
            for (const SaveStep step : stepsOf(c, direction)) rows.push_back({c, direction, step});
        }
    }
    return rows;
}

// What a power cut may leave: the bytes the file now holds, over the synced content, cut to the synced length.
std::string withSyncedLength(const std::string& now, const std::string& synced) {
    std::string left = synced;
    now.copy(left.data(), std::min(now.size(), left.size()));
    return left;
}

class StoppedSaveTest : public SaveFolders, public ::testing::WithParamInterface<StoppedRow> {
protected:
    void expectBothProgramsRead(const std::string& content, const char* what) {
        EXPECT_TRUE(isOldOrNewWithBlanks(content))
            << what << ": " << content.size() << " bytes: " << content.substr(0, 80) << "...";
        writeFile(cut / "Options.json", content);
        const ConnectorReading reading = connectorReading(cut.path());
        EXPECT_EQ(reading.status, 0) << what << ": " << reading.output;
    }

    TempFolder cut;  // apart from the case's folders, whose disk may be full
};

TEST_P(StoppedSaveTest, LeavesATextBothProgramsRead) {
    const auto& [c, direction, stop] = GetParam();
    const bool longer = direction == Direction::Longer;
    const std::string& oldText = longer ? kOldText : kNewText;
    ASSERT_NO_FATAL_FAILURE(prepare(c, oldText));

    const Lines lines = saveStoppedAfter(c.saver, name(), longer ? kNewText : kOldText, stop);
    ASSERT_TRUE(!lines.empty() && lines[0] == "<stopped>")
        << "the save never came to " << stepName(stop) << ": " << ::testing::PrintToString(lines);

    const std::string content = fileContent(name());
    EXPECT_TRUE(isOldOrNewWithBlanks(content)) << content.size() << " bytes: " << content.substr(0, 80) << "...";
    const ConnectorReading reading = connectorReading(work());
    EXPECT_EQ(reading.status, 0) << reading.output;
    EXPECT_EQ(statusOf(file).st_nlink, before.st_nlink);

    // A rename is one step: a power cut leaves the old name or the new one, never a mixture.
    if (c.inPlace) {
        const std::string synced = lines.size() > 1 ? lines[1].substr(std::string("synced:").size()) : oldText;
        expectBothProgramsRead(withSyncedLength(content, synced), "after a power cut");
    }
}

INSTANTIATE_TEST_SUITE_P(SaveCases, StoppedSaveTest, ::testing::ValuesIn(stoppedRows()),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// Without /proc (a chroot or a container that does not mount it) the file is still read and saved.
TEST_F(SaveCaseTest, WithoutProcFileIsReadAndSaved) {
    makeFolders();
    writeFile(name(), kOldText);
    const Lines lines = runAs(kAsRoot, [&](int) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            return std::string("<cannot hide /proc>\n");
        }
        std::string out = readWholeFile(name()).value_or("<unreadable>") + "\n";
        try {
            replaceFileText(name(), kNewText);
        } catch (const std::system_error&) {
            out += "Problem saving options\n";
        }
        return out;
    });
    EXPECT_EQ(lines, Lines{kOldText});
    EXPECT_EQ(fileContent(name()), kNewText);
    EXPECT_EQ(entriesOf(work()), std::set<std::string>{"Options.json"});
}

// A link that leads back to itself stays as it is; the system gives up on it.
TEST_F(SaveCaseTest, LinkLoopStays) {
    makeFolders();
    fs::create_symlink("Options.json", name());
    EXPECT_EQ(saveAs(kAsRoot, name()), kProblem);
    EXPECT_EQ(fs::read_symlink(name()), "Options.json");
    EXPECT_EQ(entriesOf(work()), std::set<std::string>{"Options.json"});
}

// A link to a file that does not exist yet: the file is made where the link points, and the link stays.
TEST_F(SaveCaseTest, DanglingLinkGetsItsFile) {
    makeFolders();
    fs::create_symlink("../shared/Options.json", name());
    const mode_t mask = ::umask(022);
    EXPECT_EQ(saveAs(kAsRoot, name()), Lines{});
    ::umask(mask);
    EXPECT_TRUE(fs::is_symlink(name()));
    EXPECT_EQ(fileContent(shared() / "Options.json"), kNewText);
    EXPECT_EQ(statusOf(shared() / "Options.json").st_mode & 07777, 0644u);
    EXPECT_EQ(entriesOf(shared()), std::set<std::string>{"Options.json"});
}

// A missing file in a folder where no temporary file can be made cannot be made in place either.
TEST_F(SaveCaseTest, MissingFileInFolderNotWritable) {
    makeFolders();
    ASSERT_EQ(::chmod(work().c_str(), 0755), 0);
    EXPECT_EQ(saveAs(kAsNobody, name()), kProblem);
    EXPECT_EQ(entriesOf(work()), std::set<std::string>{});
}

}  // namespace
