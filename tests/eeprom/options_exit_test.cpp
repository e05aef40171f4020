// The options file read by a real process in its working directory: unreadable files fall back to
// the default text, and text that is no options object ends the process with status 1 before any
// option line. Names that stand for no regular file are read by the reading function alone, in a
// child process bounded in time and memory.
#include "fakes/bounded_child.h"
#include "fakes/not_regular_files.h"
#include "service/options.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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

// A FIFO would block the opening until some writer came.
TEST_F(OptionsProgram, FifoUsesTheDefaultTextSilently) {
    ASSERT_EQ(::mkfifo((dir_ / "Options.json").c_str(), 0644), 0);
    const ProcessResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, defaultOutput);
    EXPECT_EQ(r.err, "");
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
class OptionsFileNotRegular : public OptionsProgram, public testing::WithParamInterface<NotAFile> {};

TEST_P(OptionsFileNotRegular, GivesNothing) {
    const std::filesystem::path name = dir_ / "Options.json";
    ASSERT_NO_FATAL_FAILURE(GetParam().make(name));
    EXPECT_EQ(runBounded([&] { return !readOptionsFile(name.string()).has_value(); }), ChildEnd::Passed);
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
