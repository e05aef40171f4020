#include "options_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <system_error>

#include "editor_options.h"
#include "temp_folder.h"

namespace {

constexpr char kOldText[] = R"({"Sliding": 2})";
constexpr char kNewText[] = R"({"Sliding": 4, "FrontPanel": 0, "Brightness": 6, "Note": "long enough"})";

class OptionsFileTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return folder / "Options.json"; }
    std::size_t entriesInFolder() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder.path()), {}));
    }

    TempFolder folder;
};

// Runs the check as a user without privileges, where permission bits bind (root passes them by).
bool runUnprivileged(const std::function<bool()>& check) {
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    if (child == 0) {
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(dropped && check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lets writes beyond a few bytes fail, like a full disk, for as long as it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit saved_{};
    sighandler_t previousHandler_;
};

TEST_F(OptionsFileTest, CreatesMissingFileWithExactText) {
    replaceFileText(file(), kNewText);
    EXPECT_EQ(fileContent(file()), kNewText);
    EXPECT_EQ(entriesInFolder(), 1u);
}

TEST_F(OptionsFileTest, ReplacesWholeContentAndKeepsMode) {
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
        const FileSizeLimit limit(sizeof kOldText);
        EXPECT_THROW(replaceFileText(file(), kNewText), std::system_error);
    }
    EXPECT_EQ(fileContent(file()), kOldText);
    EXPECT_EQ(entriesInFolder(), 1u) << "the temporary file must be removed";
}

TEST_F(OptionsFileTest, FolderOfThatNameStays) {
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
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);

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
    const std::string bytes = std::string("{\"a\":\0\"b\"}\r\n", 13) + std::string(10000, ' ');
    writeFile(file(), bytes);
    EXPECT_EQ(readWholeFile(file()), bytes);
}

TEST_F(OptionsFileTest, ReadsEmptyFileAsEmptyText) {
    writeFile(file(), "");
    EXPECT_EQ(readWholeFile(file()), std::string());
}

TEST_F(OptionsFileTest, UnreadableGivesNothing) {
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

}  // namespace
