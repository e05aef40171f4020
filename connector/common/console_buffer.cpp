/*
 * Keeps console lines in a byte-bounded queue. Each kept entry records how many lines were dropped
 * just before it, and take hands out that count as a line of its own ahead of the entry.
 */
#include "common/console_buffer.h"

namespace {

// The line's end counts too: it is written with the line.
std::size_t cost(std::string_view text) { return text.size() + 1; }

}  // namespace

void ConsoleBuffer::push(ConsoleStream stream, std::string_view text) {
    // An empty buffer takes any line, so one longer than the capacity still passes. For example,
    // with capacity 10 and 6 bytes held, a 4-character line (cost 5) is dropped.
    if (!lines_.empty() && bytes_ + cost(text) > capacity_) {
        ++dropped_;
        return;
    }
    bytes_ += cost(text);
    lines_.push_back(Entry{dropped_, ConsoleLine{stream, std::string(text)}});
    dropped_ = 0;
}

std::optional<ConsoleLine> ConsoleBuffer::take() {
    if (lines_.empty()) {
        if (dropped_ == 0) {
            return std::nullopt;
        }
        const std::size_t count = dropped_;
        dropped_ = 0;
        return ConsoleLine{ConsoleStream::standard_output, droppedLine(count)};
    }
    Entry& front = lines_.front();
    if (front.dropped_before != 0) {
        const std::size_t count = front.dropped_before;
        front.dropped_before = 0;
        return ConsoleLine{ConsoleStream::standard_output, droppedLine(count)};
    }
    ConsoleLine line = std::move(front.line);
    lines_.pop_front();
    bytes_ -= cost(line.text);
    return line;
}

std::string ConsoleBuffer::droppedLine(std::size_t count) {
    return "... " + std::to_string(count) + " console line(s) dropped";
}
