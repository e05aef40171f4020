#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

// Where a console line goes.
enum class ConsoleStream { standard_output, standard_error };

struct ConsoleLine {
    ConsoleStream stream = ConsoleStream::standard_output;
    std::string text;
};

// The console lines that wait for a console that is slow or not read, bounded in bytes. A line
// that does not fit is dropped and counted; the count comes out as a line of its own in the place
// of the dropped lines, so what is kept stays in order and the reader sees where lines are missing.
class ConsoleBuffer {
public:
    explicit ConsoleBuffer(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

    // Keeps the line, or drops it when it would take the buffer over its capacity. A line longer
    // than the whole capacity is kept when the buffer is empty, so that every line can pass.
    void push(ConsoleStream stream, std::string_view text);

    // The next line to write, oldest first, with the line that counts dropped lines in their place;
    // nothing once everything has been taken.
    std::optional<ConsoleLine> take();

    bool empty() const { return lines_.empty() && dropped_ == 0; }

    // "... N console line(s) dropped"
    static std::string droppedLine(std::size_t count);

private:
    struct Entry {
        std::size_t dropped_before = 0;
        ConsoleLine line;
    };
    std::size_t capacity_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;  // after the last kept line
    std::deque<Entry> lines_;
};
