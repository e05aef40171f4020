/*
 * Hands lines to a writer thread through a shared State: write pushes under the mutex and
 * notifies, and run takes one line at a time and calls the sink with the lock released. Run marks
 * writing meanwhile, so drain can tell a line in flight from a finished one. The destructor
 * drains, asks the thread to end, and joins it only if it ended in time, otherwise it detaches it.
 */
#include "common/console_writer.h"

ConsoleWriter::ConsoleWriter(std::size_t capacity_bytes, Sink sink, Start start)
    : state_(std::make_shared<State>(capacity_bytes, std::move(sink))), thread_(start([state = state_] { run(state); })) {}

ConsoleWriter::~ConsoleWriter() {
    const bool drained = drain(kDrainBound);
    std::unique_lock lock(state_->mutex);
    state_->ending = true;
    state_->changed.notify_all();
    // A drained thread ends at once, unless a line said meanwhile finds the console blocked again.
    const bool ended = drained && state_->changed.wait_for(lock, kDrainBound, [&] { return state_->ended; });
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void ConsoleWriter::write(ConsoleStream stream, std::string_view line) {
    const std::lock_guard lock(state_->mutex);
    state_->buffer.push(stream, line);
    state_->changed.notify_all();
}

bool ConsoleWriter::drain(std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] { return state_->buffer.empty() && !state_->writing; });
}

void ConsoleWriter::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->ending || !state->buffer.empty(); });
        std::optional<ConsoleLine> line = state->buffer.take();
        if (!line) {
            state->ended = true;
            state->changed.notify_all();
            return;
        }
        state->writing = true;
        lock.unlock();
        // Unlocked so that write never waits for a blocked sink.
        state->sink(line->stream, line->text);
        lock.lock();
        state->writing = false;
        state->changed.notify_all();
    }
}
