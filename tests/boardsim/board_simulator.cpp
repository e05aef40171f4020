/*
 * Simulates a chess board on the master side of a pseudo-terminal, so a client can open the slave
 * path as if it were a serial port. A background thread polls the master and a wake pipe. Incoming
 * bytes are cut into frames by onByte, recorded, shown to a listener and then answered by answer,
 * which queues parity-encoded replies with due times for writeDue to send in order. Test code
 * changes the board's behaviour through setters and waits on recorded frames through one condition
 * variable, with all shared state under one mutex. A frame is a command letter, fixed-length data
 * and two hex check digits, each byte carrying odd parity.
 */
#include "boardsim/board_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace boardsim {

namespace {

// Data characters that follow each command letter; the board knows no other commands.
std::optional<std::size_t> dataLength(char letter) {
    // Used both to tell a command letter from data and to know where data ends and the check
    // digits begin. For example, 'W' takes 4 data characters and then 2 check digits. None of
    // these letters is a hex digit, so a hex data character never starts a new frame.
    switch (letter) {
        case 'V':
        case 'S':
            return 0;
        case 'I':
        case 'R':
            return 2;
        case 'W':
            return 4;
        case 'L':
            return 164;
        default:
            return std::nullopt;
    }
}

// Returns -1 for any character that is not a hex digit, so callers can reject the whole pair.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two hex digits at `pos`, or -1.
int hexPair(std::string_view text, std::size_t pos) {
    // A pair that runs past the end counts as invalid. For example, hexPair("3A", 0) gives 3*16+10
    // = 58.
    if (pos + 2 > text.size()) return -1;
    const int high = hexDigit(text[pos]);
    const int low = hexDigit(text[pos + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Uses only the low eight bits and writes upper-case digits, so 58 becomes "3A".
std::string hex2(int value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// Writes a 16-bit value, high byte first: 258 becomes "0102".
std::string hex4(int value) { return hex2((value >> 8) & 0xFF) + hex2(value & 0xFF); }

[[noreturn]] void failSystem(const char* call) { throw std::system_error(errno, std::generic_category(), call); }

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) failSystem("fcntl");
}

bool isCommandLetter(char c) { return dataLength(c).has_value(); }

}  // namespace

std::string startingSquares() { return squaresFromFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR"); }

// Squares are indexed 8*(rank-1)+(7-file), so the string starts on rank 1 with the h-file. For
// example, "8/8/8/8/8/8/8/K7" puts K at rank 1, file 0, which is index 7. '?' is accepted as a
// piece.
std::string squaresFromFen(std::string_view placement) {
    static constexpr std::string_view pieces = "PNBRQKpnbrqk?";
    std::string squares(64, '.');
    int rank = 8;
    int file = 0;
    for (const char c : placement) {
        if (c == '/') {
            // A slash is accepted only after a rank that is exactly full, and never after rank 1.
            if (file != 8 || rank == 1) throw std::invalid_argument("bad FEN placement: " + std::string(placement));
            --rank;
            file = 0;
        } else if (c >= '1' && c <= '8') {
            file += c - '0';
        } else if (pieces.find(c) != std::string_view::npos) {
            // Squares beyond the eighth file are not written; the check after the character
            // rejects them.
            if (file < 8) squares[static_cast<std::size_t>(8 * (rank - 1) + (7 - file))] = c;
            ++file;
        } else {
            throw std::invalid_argument("bad FEN placement: " + std::string(placement));
        }
        if (file > 8) throw std::invalid_argument("bad FEN placement: " + std::string(placement));
    }
    // Exactly eight full ranks must be given.
    if (rank != 1 || file != 8) throw std::invalid_argument("bad FEN placement: " + std::string(placement));
    return squares;
}

// Sets the top bit when the seven data bits hold an even count of ones. For example, 'S' is 0x53,
// which has four ones, so it becomes 0xD3.
std::uint8_t withOddParity(char c) {
    const auto code = static_cast<std::uint8_t>(c & 0x7F);
    return std::popcount(code) % 2 == 0 ? static_cast<std::uint8_t>(code | 0x80) : code;
}

// XOR of the 7-bit codes. A lone "S" gives 0x53, so its check digits are "53".
std::string checkDigits(std::string_view text) {
    int check = 0;
    for (const char c : text) check ^= c & 0x7F;
    return hex2(check);
}

Bytes encodeFrame(std::string_view text) {
    const std::string whole = std::string(text) + checkDigits(text);
    Bytes bytes;
    bytes.reserve(whole.size());
    for (const char c : whole) bytes.push_back(withOddParity(c));
    return bytes;
}

BoardSimulator::BoardSimulator(BoardConfig config) : config_(std::move(config)) {
    // An empty square string means the starting position; any other length is rejected.
    if (config_.squares.empty()) config_.squares = startingSquares();
    if (config_.squares.size() != 64) throw std::invalid_argument("a board has 64 squares");

    std::array<char, 128> name{};
    // The slave's name is kept as the path a client opens.
    if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) failSystem("openpty");
    slavePath_ = name.data();
    // Holding the slave open keeps the master usable while no client has the port open, and raw
    // mode keeps the line discipline from echoing our replies back to us before the client sets it.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // With a non-blocking master, readAvailable and writeDue loop until the pty has nothing more
    // to give or take, without stalling the poll thread.
    setNonBlocking(master_);

    int pipeFds[2];
    // Any thread wakes the poll thread by writing to this pipe; both ends are non-blocking.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) failSystem("pipe2");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // The thread starts last, because run uses every descriptor at once.
    thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock and then the thread is woken, so poll returns. The join comes
// before the descriptors are closed, so the thread never uses a closed descriptor.
BoardSimulator::~BoardSimulator() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    for (const int fd : {master_, slave_, wakeRead_, wakeWrite_}) {
        if (fd >= 0) ::close(fd);
    }
}

void BoardSimulator::wake() const {
    const char byte = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const auto ignored = ::write(wakeWrite_, &byte, 1);
}

// The poll timeout comes from the earliest due item. Rounding up keeps poll from returning just
// before the due time and looping: with 0.3 ms left it waits 1 ms. With nothing queued it waits
// without a limit.
void BoardSimulator::run() {
    for (;;) {
        int timeoutMs = -1;
        bool wantWrite = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (!outgoing_.empty()) {
                const auto left = outgoing_.front().due - Clock::now();
                if (left <= Clock::duration::zero()) {
                    wantWrite = true;
                } else {
                    timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
                }
            }
        }
        // POLLOUT is asked for only when an item is due; otherwise a writable pty would make the
        // loop spin.
        pollfd fds[2] = {{master_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) < 0) {
            // An interrupted poll is retried; any other poll error ends the thread.
            if (errno == EINTR) continue;
            return;
        }
        // The pipe is emptied completely so that old wake-ups do not make poll return again.
        if ((fds[1].revents & POLLIN) != 0) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if ((fds[0].revents & POLLIN) != 0) readAvailable();
        if ((fds[0].revents & POLLOUT) != 0) writeDue();
        if ((fds[0].revents & (POLLIN | POLLOUT)) == 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            // Cannot happen while we hold the slave open; never spin if it does.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Reads until read returns 0 or fails, which on this non-blocking master includes the moment it is
// empty.
void BoardSimulator::readAvailable() {
    std::uint8_t buffer[512];
    for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) onByte(buffer[i]);
    }
}

// A short write leaves the front item in place, with outgoingOffset_ marking how much of it was
// sent; the next POLLOUT continues from there.
void BoardSimulator::writeDue() {
    std::lock_guard lock(mutex_);
    while (!outgoing_.empty() && outgoing_.front().due <= Clock::now()) {
        const Bytes& bytes = outgoing_.front().bytes;
        const ssize_t n = ::write(master_, bytes.data() + outgoingOffset_, bytes.size() - outgoingOffset_);
        if (n <= 0) return;  // the pty is full: poll says when it takes more
        outgoingOffset_ += static_cast<std::size_t>(n);
        if (outgoingOffset_ < bytes.size()) return;
        outgoing_.erase(outgoing_.begin());
        outgoingOffset_ = 0;
    }
    // Waiters such as waitUntilSent are woken after each round of writing.
    changed_.notify_all();
}

// Parity is checked over all eight bits. A byte whose low seven bits are a command letter starts a
// new frame and closes any unfinished one as incomplete. A byte that arrives while no frame is
// open becomes a one-byte stray frame, which is never answered.
void BoardSimulator::onByte(std::uint8_t byte) {
    const char c = static_cast<char>(byte & 0x7F);
    const bool oddParity = std::popcount(byte) % 2 == 1;
    const auto now = Clock::now();
    std::optional<ReceivedFrame> done;
    if (isCommandLetter(c)) {
        if (partial_) done = std::move(partial_);
        partial_ = ReceivedFrame{};
        partial_->letter = c;
        partial_->parityOk = oddParity;
        partial_->raw.push_back(byte);
        partial_->received = now;
    } else if (partial_) {
        partial_->raw.push_back(byte);
        partial_->parityOk = partial_->parityOk && oddParity;
        partial_->received = now;
        // Characters fill the data first; only after dataLength of them do they count as check
        // digits.
        if (partial_->data.size() < *dataLength(partial_->letter)) {
            partial_->data.push_back(c);
        } else {
            partial_->checkDigits.push_back(c);
        }
    } else {
        done = ReceivedFrame{c, {}, {}, false, false, oddParity, true, {byte}, now};
    }
    if (done) finishFrame(std::move(*done));
    // A frame ends once its two check digits arrive. For example, 'S', '5', '3' completes with
    // checkOk set, because "53" is the check of "S".
    if (partial_ && partial_->checkDigits.size() == 2) {
        partial_->complete = true;
        partial_->checkOk = partial_->checkDigits == checkDigits(std::string(1, partial_->letter) + partial_->data);
        ReceivedFrame frame = std::move(*partial_);
        partial_.reset();
        finishFrame(std::move(frame));
    }
}

// The listener is copied under the lock but called after the lock is released.
void BoardSimulator::finishFrame(ReceivedFrame frame) {
    FrameListener listener;
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        listener = listener_;
    }
    changed_.notify_all();
    // The listener first: once a reply is on the wire, the listener has seen its command.
    if (listener) listener(frame);
    answer(frame);
}

// Frames that are stray, fail the check or have bad parity get no reply. Arrivals are counted per
// letter plus data, while unansweredTries_ is keyed by letter. With tries set to 2, the first two
// identical commands go unanswered and the third is answered. Bad frames are also not counted and
// do not change the settings.
void BoardSimulator::answer(const ReceivedFrame& frame) {
    if (frame.stray || !frame.checkOk || !frame.parityOk) return;
    ReplyHook hook;
    Clock::duration delay{};
    {
        std::lock_guard lock(mutex_);
        const int arrival = ++arrivals_[std::string(1, frame.letter) + frame.data];
        // These effects happen before the silent and no-answer checks, so a 'W' updates the
        // settings even when no reply follows.
        if (frame.letter == 'S') statusRequested_ = true;
        if (frame.letter == 'W') {
            const int addr = hexPair(frame.data, 0);
            const int value = hexPair(frame.data, 2);
            if (addr >= 0 && addr < 16 && value >= 0)
                config_.settings[static_cast<std::size_t>(addr)] = static_cast<std::uint8_t>(value);
        }
        if (config_.silent) return;
        if (const auto a = answers_.find(frame.letter); a != answers_.end() && !a->second) return;
        if (const auto t = unansweredTries_.find(frame.letter); t != unansweredTries_.end() && arrival <= t->second)
            return;
        if (const auto d = delays_.find(frame.letter); d != delays_.end()) delay = d->second;
        hook = hook_;
    }
    // When the hook returns bytes, they replace the normal reply, and empty bytes mean no reply at
    // all. When it returns nothing, the normal reply is used.
    if (hook) {
        if (auto bytes = hook(frame)) {
            if (!bytes->empty()) queue(std::move(*bytes), delay);
            return;
        }
    }
    if (const auto reply = normalReply(frame)) queue(encodeFrame(*reply), delay);
}

// Replies use the lower-case letter. Unknown record indexes and addresses outside 0..15 get no
// reply. A 'W' reply repeats the address with the value now stored: "W0305" stores 5 at address 3
// and is answered "w0305".
std::optional<std::string> BoardSimulator::normalReply(const ReceivedFrame& frame) {
    std::lock_guard lock(mutex_);
    switch (frame.letter) {
        case 'V':
            // append, not "v" + temporary: GCC 12 at -O3 warns falsely (restrict) about the insert that uses.
            return std::string("v").append(hex4(config_.version));
        case 'S':
            return "s" + config_.squares;
        case 'I': {
            const int index = hexPair(frame.data, 0);
            const auto record = config_.records.find(index);
            if (record == config_.records.end()) return std::nullopt;
            return "i" + frame.data + record->second + config_.recordTerminator;
        }
        case 'R': {
            const int addr = hexPair(frame.data, 0);
            if (addr < 0 || addr >= 16) return std::nullopt;
            return "r" + frame.data + hex2(config_.settings[static_cast<std::size_t>(addr)]);
        }
        case 'W': {
            const int addr = hexPair(frame.data, 0);
            if (addr < 0 || addr >= 16 || hexPair(frame.data, 2) < 0) return std::nullopt;
            return std::string("w")
                .append(frame.data, 0, 2)
                .append(hex2(config_.settings[static_cast<std::size_t>(addr)]));
        }
        default:
            return std::nullopt;
    }
}

// upper_bound places an item after all items with the same due time, so replies due together go
// out in the order they were queued.
void BoardSimulator::queue(Bytes bytes, Clock::duration delay) {
    {
        std::lock_guard lock(mutex_);
        const Outgoing item{Clock::now() + delay, std::move(bytes)};
        // Keep due order, but never cut in ahead of an item that is partly written.
        auto at = std::upper_bound(outgoing_.begin() + (outgoingOffset_ > 0 ? 1 : 0), outgoing_.end(), item.due,
                                   [](Clock::time_point due, const Outgoing& o) { return due < o.due; });
        outgoing_.insert(at, item);
    }
    wake();
}

// The caller must hold the mutex and wake the thread afterwards.
void BoardSimulator::queueStatusLocked() {
    const Outgoing item{Clock::now(), encodeFrame("s" + config_.squares)};
    auto at = std::upper_bound(outgoing_.begin() + (outgoingOffset_ > 0 ? 1 : 0), outgoing_.end(), item.due,
                               [](Clock::time_point due, const Outgoing& o) { return due < o.due; });
    outgoing_.insert(at, item);
}

void BoardSimulator::setVersion(int version) {
    std::lock_guard lock(mutex_);
    config_.version = version;
}

void BoardSimulator::setRecord(int index, std::string text) {
    std::lock_guard lock(mutex_);
    config_.records[index] = std::move(text);
}

void BoardSimulator::setRecordTerminator(char terminator) {
    std::lock_guard lock(mutex_);
    config_.recordTerminator = terminator;
}

void BoardSimulator::setSetting(int addr, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for an address outside the 16 settings.
    config_.settings.at(static_cast<std::size_t>(addr)) = value;
}

void BoardSimulator::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    config_.silent = silent;
}

void BoardSimulator::setAnswerDelay(char letter, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[letter] = delay;
}

void BoardSimulator::setUnansweredTries(char letter, int tries) {
    std::lock_guard lock(mutex_);
    unansweredTries_[letter] = tries;
}

void BoardSimulator::setAnswers(char letter, bool answer) {
    std::lock_guard lock(mutex_);
    answers_[letter] = answer;
}

void BoardSimulator::setReplyHook(ReplyHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void BoardSimulator::setFrameListener(FrameListener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void BoardSimulator::setSquares(std::string squares) {
    if (squares.size() != 64) throw std::invalid_argument("a board has 64 squares");
    std::lock_guard lock(mutex_);
    config_.squares = std::move(squares);
}

// Sends an unasked status only once the client has requested status at least once and the board is
// not silent. The return value says whether a status was queued.
bool BoardSimulator::move(std::string squares) {
    if (squares.size() != 64) throw std::invalid_argument("a board has 64 squares");
    bool sent = false;
    {
        std::lock_guard lock(mutex_);
        config_.squares = std::move(squares);
        if (statusRequested_ && !config_.silent) {
            queueStatusLocked();
            sent = true;
        }
    }
    if (sent) wake();
    return sent;
}

void BoardSimulator::sendStatus() {
    {
        std::lock_guard lock(mutex_);
        if (config_.silent) return;
        queueStatusLocked();
    }
    wake();
}

void BoardSimulator::sendRaw(Bytes bytes) { queue(std::move(bytes), Clock::duration::zero()); }

// Returns true only if the queue empties within the timeout; writeDue notifies the waiters.
bool BoardSimulator::waitUntilSent(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return outgoing_.empty(); });
}

std::vector<ReceivedFrame> BoardSimulator::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<ReceivedFrame> BoardSimulator::frames(char letter) const {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedFrame> matching;
    std::copy_if(frames_.begin(), frames_.end(), std::back_inserter(matching),
                 [letter](const ReceivedFrame& f) { return !f.stray && f.letter == letter; });
    return matching;
}

void BoardSimulator::clearFrames() {
    std::lock_guard lock(mutex_);
    frames_.clear();
}

// nth counts from zero among the non-stray frames of that letter recorded since the last
// clearFrames.
std::optional<ReceivedFrame> BoardSimulator::waitForFrame(char letter, std::chrono::milliseconds timeout,
                                                          std::size_t nth) {
    std::unique_lock lock(mutex_);
    std::optional<ReceivedFrame> found;
    changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& f : frames_) {
            if (!f.stray && f.letter == letter && seen++ == nth) {
                found = f;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool BoardSimulator::waitForCount(char letter, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(frames_.begin(), frames_.end(), [letter](const ReceivedFrame& f) {
                   return !f.stray && f.letter == letter;
               })) >= count;
    });
}

bool BoardSimulator::waitUntil(const std::function<bool(const std::vector<ReceivedFrame>&)>& done,
                               std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(frames_); });
}

// Looks for the newest 'L' frame that passed the check and whose data starts with "32". Its 164
// data characters are those two plus 81 hex pairs, and a pair that is not hex comes out as -1.
std::optional<std::array<int, 81>> BoardSimulator::lastLeds() const {
    std::lock_guard lock(mutex_);
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
        if (f->stray || f->letter != 'L' || !f->checkOk || f->data.compare(0, 2, "32") != 0) continue;
        std::array<int, 81> leds{};
        for (std::size_t i = 0; i < leds.size(); ++i) leds[i] = hexPair(f->data, 2 + 2 * i);
        return leds;
    }
    return std::nullopt;
}

std::array<std::uint8_t, 16> BoardSimulator::settings() const {
    std::lock_guard lock(mutex_);
    return config_.settings;
}

std::string BoardSimulator::squares() const {
    std::lock_guard lock(mutex_);
    return config_.squares;
}

bool BoardSimulator::statusRequested() const {
    std::lock_guard lock(mutex_);
    return statusRequested_;
}

// Reads the slave's line settings, which show what the client set on the port.
termios BoardSimulator::lineSettings() const {
    termios tio{};
    if (::tcgetattr(slave_, &tio) != 0) failSystem("tcgetattr");
    return tio;
}

}  // namespace boardsim
