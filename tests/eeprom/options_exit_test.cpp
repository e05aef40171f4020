// The options file read by a real process in its working directory: unreadable files fall back to
// the default text, and text that is no options object ends the process with status 1 before any
// option line. Names that stand for no regular file are read by the reading function alone, in a
// child process bounded in time and memory.
#include "fakes/bounded_child.h"
#include "fakes/not_regular_files.h"
#include "service/options.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace {

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class OptionsProgram : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("options_exit_" + std::to_string(::getpid()) + "_" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void writeOptions(const std::string& bytes) { std::ofstream(dir_ / "Options.json", std::ios::binary) << bytes; }

    ProcessResult run() {
        // Bounded in time, so that a program that waits for ever fails the test instead of hanging it.
        const std::string command =
            "cd '" + dir_.string() + "' && timeout 60 '" OPTIONS_READ_PROGRAM "' >out.txt 2>err.txt";
        const int raw = std::system(command.c_str());
        ProcessResult result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = slurp(dir_ / "out.txt");
        result.err = slurp(dir_ / "err.txt");
        return result;
    }

    std::filesystem::path dir_;
};

const std::string defaultOutput =
    "Sliding = 3\nFront Panel = Enabled\nLED Brightness = 3\n"
    "{\"Sliding\":3,\"FrontPanel\":1,\"Brightness\":3}\n";

TEST_F(OptionsProgram, NoFileUsesTheDefaultTextSilently) {
    const ProcessResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, defaultOutput);
    EXPECT_EQ(r.err, "");
}

TEST_F(OptionsProgram, UndecodableFileUsesTheDefaultTextSilently) {
    writeOptions("{\"Sliding\":1,\"Name\":\"K\xF6nig\"}");
    const ProcessResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, defaultOutput);
    EXPECT_EQ(r.err, "");
}

TEST_F(OptionsProgram, DirectoryInPlaceOfTheFileUsesTheDefaultText) {
    std::filesystem::create_directory(dir_ / "Options.json");
    const ProcessResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, defaultOutput);
}

// The options file is the user's own: only its depth is limited, not the members of an object.
TEST_F(OptionsProgram, WideFileIsChecked) {
    std::string members;
    for (int i = 0; i < 3000; ++i) {
        members += "\"m" + std::to_string(i) + "\":0,";
    }
    writeOptions("{" + members + "\"Sliding\":-1}");
    const ProcessResult r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Sliding = -1\nFront Panel = Enabled\nLED Brightness = 3\n{" + members +
                         "\"Sliding\":-1,\"FrontPanel\":1,\"Brightness\":3}\n");
}

// Anything but a regular file counts as unreadable and is neither waited on nor read without end.
// The reading alone first, bounded in memory too, so that the program runs only once that passed.
class OptionsFileNotRegular : public OptionsProgram, public testing::WithParamInterface<NotAFile> {};

TEST_P(OptionsFileNotRegular, UsesTheDefaultTextSilently) {
    const std::filesystem::path name = dir_ / "Options.json";
    ASSERT_NO_FATAL_FAILURE(GetParam().make(name));
    ASSERT_EQ(runBounded([&] { return !readOptionsFile(name.string()).has_value(); }), ChildEnd::Passed);
    const ProcessResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, defaultOutput);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, OptionsFileNotRegular, testing::ValuesIn(kNotFiles),
                         [](const testing::TestParamInfo<NotAFile>& info) { return std::string(info.param.name); });

TEST_F(OptionsProgram, FileInTheWorkingDirectoryIsChecked) {
    writeOptions(R"({"Brightness":20,"Sliding":-2,"FrontPanel":0,"Extra":[1]})");
    const ProcessResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Sliding = -2\nFront Panel = Disabled\nLED Brightness = 3\n"
              "{\"Brightness\":3,\"Sliding\":-2,\"FrontPanel\":0,\"Extra\":[1]}\n");
    EXPECT_EQ(r.err, "");
}

// Another process holding a lease on a file, as a file server does: told by the kernel that someone
// opens the file in a way the lease forbids, it gives the lease up one second later.
class LeaseHolder {
public:
    LeaseHolder(const std::filesystem::path& file, int kind) {
        int toHolder[2];
        int fromHolder[2];
        if (::pipe2(toHolder, O_CLOEXEC) != 0 || ::pipe2(fromHolder, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toHolder[1]);
            ::close(fromHolder[0]);
            hold(file, kind, toHolder[0], fromHolder[1]);
        }
        ::close(toHolder[0]);
        ::close(fromHolder[1]);
        toHolder_ = toHolder[1];
        fromHolder_ = fromHolder[0];
        char taken = 0;
        held_ = ::read(fromHolder_, &taken, 1) == 1 && taken == 'L';
    }
    ~LeaseHolder() { end(); }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    bool held() const { return held_; }

    // Ends the holder; true when it was told to give the lease up.
    bool endAndTellIfBroken() {
        ::close(std::exchange(toHolder_, -1));
        char said = 0;
        bool broken = false;
        while (::read(fromHolder_, &said, 1) == 1) {
            broken = broken || said == 'B';
        }
        end();
        return broken;
    }

private:
    [[noreturn]] static void hold(const std::filesystem::path& file, int kind, int told, int tell) {
        sigset_t breaking;
        ::sigemptyset(&breaking);
        ::sigaddset(&breaking, SIGIO);
        ::sigprocmask(SIG_BLOCK, &breaking, nullptr);
        const int signals = ::signalfd(-1, &breaking, 0);
        const int fd = ::open(file.c_str(), kind == F_RDLCK ? O_RDONLY : O_RDWR);
        if (signals < 0 || fd < 0 || ::fcntl(fd, F_SETLEASE, kind) != 0 || ::write(tell, "L", 1) != 1) {
            ::_exit(1);
        }
        pollfd waits[] = {{signals, POLLIN, 0}, {told, POLLIN, 0}};
        for (;;) {
            if (::poll(waits, 2, -1) < 0) {
                ::_exit(1);
            }
            if (waits[1].revents != 0) {
                ::_exit(0);
            }
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == sizeof info) {
                ::sleep(1);
                ::fcntl(fd, F_SETLEASE, F_UNLCK);
                [[maybe_unused]] const auto told = ::write(tell, "B", 1);
            }
        }
    }

    void end() {
        if (toHolder_ >= 0) {
            ::close(std::exchange(toHolder_, -1));
        }
        if (fromHolder_ >= 0) {
            ::close(std::exchange(fromHolder_, -1));
        }
        if (pid_ > 0) {
            ::waitpid(std::exchange(pid_, -1), nullptr, 0);
        }
    }

    pid_t pid_ = -1;
    int toHolder_ = -1;
    int fromHolder_ = -1;
    bool held_ = false;
};

struct LeaseCase {
    const char* name;
    int kind;
    bool broken;  // a read lease allows others to read, so only a write lease is asked back
};

void PrintTo(const LeaseCase& c, std::ostream* os) { *os << c.name; }

class OptionsFileUnderLease : public OptionsProgram, public testing::WithParamInterface<LeaseCase> {};

// The file is read as it stands once the holder gives the lease up, not taken for an unreadable one.
TEST_P(OptionsFileUnderLease, IsReadOnceTheLeaseIsGivenUp) {
    writeOptions(R"({"Sliding": 5, "Note": "kept", "FrontPanel": 0, "Brightness": 7})");
    LeaseHolder holder(dir_ / "Options.json", GetParam().kind);
    ASSERT_TRUE(holder.held());
    const ProcessResult r = run();
    EXPECT_EQ(holder.endAndTellIfBroken(), GetParam().broken);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Sliding = 5\nFront Panel = Disabled\nLED Brightness = 7\n"
              "{\"Sliding\":5,\"Note\":\"kept\",\"FrontPanel\":0,\"Brightness\":7}\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, OptionsFileUnderLease,
                         testing::Values(LeaseCase{"WriteLease", F_WRLCK, true},
                                         LeaseCase{"ReadLease", F_RDLCK, false}),
                         [](const testing::TestParamInfo<LeaseCase>& info) { return std::string(info.param.name); });

struct BadFile {
    const char* name;
    std::string bytes;
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class OptionsProgramEnds : public OptionsProgram, public testing::WithParamInterface<BadFile> {};

TEST_P(OptionsProgramEnds, WithStatusOneBeforeAnyOptionLine) {
    writeOptions(GetParam().bytes);
    const ProcessResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}

const BadFile badFiles[] = {
    {"NotJson", "Sliding: 3"},
    {"EmptyFile", ""},
    {"OnlyBlanks", " \r\n"},
    {"TrailingText", "{\"Sliding\":3}\n#"},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"Sliding\":3,\"FrontPanel\":1,\"Brightness\":3}"},
    {"TopLevelArray", "[[\"Sliding\",1]]"},
    {"TopLevelNumber", "3"},
    // Deeper than any options file goes: refused as it is read, not a stack overflow.
    {"SeventyThousandLevelsInTheFirstMember",
     "{\"Deep\":" + std::string(70000, '[') + std::string(70000, ']') + ",\"Sliding\":3}"},
};

INSTANTIATE_TEST_SUITE_P(Table, OptionsProgramEnds, testing::ValuesIn(badFiles),
                         [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

}  // namespace
