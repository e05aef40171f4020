#pragma once

#include "common/console_buffer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

// Writes console lines on a thread of its own, so that a console that is slow, paused (Ctrl+S, a
// selection in a Windows console) or never read holds up only this thread: `write` never waits for
// the console, and lines that find the buffer full are dropped and counted (see ConsoleBuffer).
// Each line goes to the sink as soon as the one before it is written.
class ConsoleWriter {
public:
    // Writes one line with its line end and flushes it; a console that refuses it loses the line.
    using Sink = std::function<void(ConsoleStream, std::string_view)>;
    // Starts the writer's thread running its body; the program's own keeps signals off it.
    using Start = std::function<std::thread(std::function<void()>)>;

    ConsoleWriter(std::size_t capacity_bytes, Sink sink, Start start = plainThread);
    // Waits up to `drain_bound` for the lines still buffered; a console that takes none in that
    // time keeps the rest, so that it cannot hold the program's end.
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    void write(ConsoleStream stream, std::string_view line);

    // Whether every line given so far has reached the sink, waiting up to `bound` for it.
    bool drain(std::chrono::milliseconds bound);

    static constexpr std::chrono::milliseconds kDrainBound{2000};

    static std::thread plainThread(std::function<void()> body) { return std::thread(std::move(body)); }

private:
    // Shared with the thread, which may outlive this object when the console takes nothing more.
    struct State {
        State(std::size_t capacity_bytes, Sink sink) : buffer(capacity_bytes), sink(std::move(sink)) {}
        std::mutex mutex;
        std::condition_variable changed;
        ConsoleBuffer buffer;
        bool writing = false;
        bool ending = false;
        bool ended = false;
        const Sink sink;
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};
