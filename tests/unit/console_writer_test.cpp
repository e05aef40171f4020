#include "common/console_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Lines of three bytes with their end: "l0" .. "l9".
std::string numbered(int i) { return "l" + std::to_string(i); }

std::vector<std::string> takeAll(ConsoleBuffer& buffer) {
    std::vector<std::string> lines;
    while (const std::optional<ConsoleLine> line = buffer.take()) {
        lines.push_back(line->text);
    }
    return lines;
}

struct BufferCase {
    const char* name;
    std::size_t capacity;
    // Each step: a line to push ("" takes one line out instead).
    std::vector<std::string> steps;
    std::vector<std::string> written;  // what the writer takes, in order, after the steps
    std::vector<std::string> taken_between = {};
};

TEST(ConsoleBufferTest, KeepsOrderAndCountsDroppedLinesInTheirPlace) {
    const std::vector<BufferCase> cases = {
        {"all fit", 9, {"l0", "l1", "l2"}, {"l0", "l1", "l2"}},
        {"drops at the end are counted last", 6, {"l0", "l1", "l2", "l3"},
         {"l0", "l1", "... 2 console line(s) dropped"}},
        {"a freed place takes the next line after the count", 6, {"l0", "l1", "l2", "", "l3", "l4"},
         {"l1", "... 1 console line(s) dropped", "l3", "... 1 console line(s) dropped"}, {"l0"}},
        {"a line longer than the buffer passes an empty one", 2, {"a long line", "l1"},
         {"a long line", "... 1 console line(s) dropped"}},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleBuffer buffer(c.capacity);
        std::vector<std::string> between;
        for (const std::string& step : c.steps) {
            if (step.empty()) {
                between.push_back(buffer.take()->text);
            } else {
                buffer.push(ConsoleStream::standard_output, step);
            }
        }
        EXPECT_EQ(between, c.taken_between);
        EXPECT_EQ(takeAll(buffer), c.written);
        EXPECT_TRUE(buffer.empty());
    }
}

// A console that takes nothing until it is opened: it holds the writer thread inside its first
// line, as a paused terminal does.
struct GatedConsole {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    std::vector<std::string> lines;

    void write(ConsoleStream stream, std::string_view line) {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        lines.push_back((stream == ConsoleStream::standard_error ? "err " : "") + std::string(line));
    }
    void waitEntered(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered >= count; });
    }
    void openUp() {
        const std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

ConsoleWriter::Sink sinkOf(const std::shared_ptr<GatedConsole>& console) {
    return [console](ConsoleStream stream, std::string_view line) { console->write(stream, line); };
}

TEST(ConsoleWriterTest, WritesNeverWaitForABlockedConsoleAndItsLinesComeInOrderOnceItReads) {
    const auto console = std::make_shared<GatedConsole>();
    ConsoleWriter writer(12, sinkOf(console));
    writer.write(ConsoleStream::standard_output, "first");
    console->waitEntered(1);
    // The console holds "first"; 12 bytes take four more lines, the rest is dropped. None of these
    // calls may wait for the console, which stays blocked until every one has returned.
    for (int i = 0; i < 1000; ++i) {
        writer.write(i == 2 ? ConsoleStream::standard_error : ConsoleStream::standard_output, numbered(i));
    }
    console->openUp();
    ASSERT_TRUE(writer.drain(std::chrono::minutes(1)));
    writer.write(ConsoleStream::standard_output, "after");
    ASSERT_TRUE(writer.drain(std::chrono::minutes(1)));
    EXPECT_EQ(console->lines, (std::vector<std::string>{"first", "l0", "l1", "err l2", "l3",
                                                        "... 996 console line(s) dropped", "after"}));
}

TEST(ConsoleWriterTest, EndingGivesUpOnAConsoleThatIsNeverRead) {
    const auto console = std::make_shared<GatedConsole>();
    {
        ConsoleWriter writer(64, sinkOf(console));
        writer.write(ConsoleStream::standard_output, "held");
        writer.write(ConsoleStream::standard_output, "waiting");
        console->waitEntered(1);
        EXPECT_FALSE(writer.drain(std::chrono::milliseconds(1)));
    }  // returns after ConsoleWriter::kDrainBound although the console is still blocked
    // The thread left behind still writes what it holds once the console reads again.
    console->openUp();
    console->waitEntered(2);
}

TEST(ConsoleWriterTest, EndingWritesEveryLineToAConsoleThatReads) {
    const auto console = std::make_shared<GatedConsole>();
    console->openUp();
    {
        ConsoleWriter writer(1024, sinkOf(console));
        for (int i = 0; i < 50; ++i) {
            writer.write(ConsoleStream::standard_output, numbered(i));
        }
    }
    ASSERT_EQ(console->lines.size(), 50U);
    EXPECT_EQ(console->lines.back(), "l49");
}

}  // namespace
