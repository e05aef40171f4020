#pragma once

// A simulated e-board on a pseudo-terminal, for tests that drive the real serial-port layer.
//
// Usage:
//   boardsim::BoardConfig config;              // version 0x0210, record 00 "zr44", starting position
//   config.version = 0x010F;                   // an older board: model code "QD"
//   boardsim::BoardSimulator board(config);    // opens the pty and starts the board's thread
//   BoardHandler handler(board.slavePath());   // the code under test opens the slave side
//   auto v = board.waitForFrame('V', 2s);      // the first "V" command, or nothing after 2 s
//   ASSERT_TRUE(v && v->checkOk && v->parityOk);
//   EXPECT_EQ(v->raw, (std::vector<std::uint8_t>{0xD6, 0xB5, 0xB6}));
//   board.move(boardsim::squaresFromFen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR"));
//   EXPECT_TRUE(board.waitForCount('L', 1, 2s));
//   auto leds = board.lastLeds();             // the 81 values of the last "L" frame
//
// The board's side of the protocol: every byte it sends carries odd parity in bit 7, every reply
// ends with two upper-case hex check digits (XOR of the 7-bit codes). It answers "V" with
// "v"+4 hex digits, "I"+NN with "i"+NN+record text+terminator (only for records it holds), "R"+AA
// with "r"+AA+value, "W"+AA+VV with "w"+AA+VV (storing VV), "S" with "s"+64 squares; "L" gets no
// reply. Commands with a bad check or bad parity are recorded and not answered. Addresses above
// 15 are not answered. After the first "S", move() sends unasked "s" frames as a real board does.
//
// Every command frame received is recorded with its exact wire bytes; bytes outside any frame are
// recorded one by one as stray frames. A command letter arriving inside a frame ends that frame as
// incomplete. All members are thread-safe; hooks and the listener run on the board's own thread.
// The destructor stops the thread and closes both sides of the pty.

#include <termios.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace boardsim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// One command frame as the board received it.
struct ReceivedFrame {
    char letter = 0;             // 7-bit command letter (or the stray character)
    std::string data;            // 7-bit characters between the letter and the check digits
    std::string checkDigits;     // the two check characters as received (fewer when incomplete)
    bool complete = false;       // all data and both check digits arrived
    bool checkOk = false;        // complete, and the digits are upper-case hex of the XOR of the 7-bit codes
    bool parityOk = false;       // every byte of the frame held an odd number of one bits
    bool stray = false;          // a byte outside any frame (letter holds it, data is empty)
    Bytes raw;                   // the bytes exactly as they came off the wire
    Clock::time_point received;  // when the frame's last byte arrived
};

// The defaults are a "zr44" board whose stored settings already match the default options
// (sliding 3 scans, brightness 3, front panel enabled), so aligning them needs no write.
struct BoardConfig {
    int version = 0x0210;                                           // sent as four upper-case hex digits
    std::map<int, std::string> records{{0, "zr44"}};                // information records by index
    char recordTerminator = '\r';                                   // CR or LF after the record text
    std::array<std::uint8_t, 16> settings{0x00, 0x00, 5, 0x00, 3};  // stored settings by address
    std::string squares;  // 64 square characters in board order (h1 first); empty: starting position
    bool silent = false;  // answers nothing and sends no unasked frames
};

// The starting position, 64 square characters in board order.
std::string startingSquares();
// FEN piece placement ("?" allowed) to 64 square characters in board order (h1, g1, ..., a8).
// Throws std::invalid_argument for a malformed placement.
std::string squaresFromFen(std::string_view placement);
// The character with odd parity in bit 7.
std::uint8_t withOddParity(char c);
// Two upper-case hex digits of the XOR of the 7-bit codes of `text`.
std::string checkDigits(std::string_view text);
// `text` followed by its check digits, each character with odd parity: a frame as a board sends it.
Bytes encodeFrame(std::string_view text);

class BoardSimulator {
public:
    // Returns the bytes to send instead of the normal reply (empty: no reply), or nothing for the
    // normal behaviour. Runs on the board's thread for every complete frame with a good check.
    using ReplyHook = std::function<std::optional<Bytes>(const ReceivedFrame&)>;
    // Called on the board's thread after each frame has been recorded.
    using FrameListener = std::function<void(const ReceivedFrame&)>;

    explicit BoardSimulator(BoardConfig config = {});
    ~BoardSimulator();
    BoardSimulator(const BoardSimulator&) = delete;
    BoardSimulator& operator=(const BoardSimulator&) = delete;

    // The pty slave's device path, such as /dev/pts/7: what the code under test opens.
    const std::string& slavePath() const { return slavePath_; }

    // --- configuration (takes effect for the next command) ---
    void setVersion(int version);
    void setRecord(int index, std::string text);
    void setRecordTerminator(char terminator);
    void setSetting(int addr, std::uint8_t value);
    void setSilent(bool silent);
    // Delay between a command's last byte and its reply, per command letter.
    void setAnswerDelay(char letter, std::chrono::milliseconds delay);
    // The first `tries` arrivals of each distinct command (same letter and data) of `letter` go
    // unanswered; the next one is answered. A retrying sender is thus answered on try tries+1.
    void setUnansweredTries(char letter, int tries);
    // Whether commands of `letter` are answered at all ("W" stores its value either way).
    void setAnswers(char letter, bool answer);
    void setReplyHook(ReplyHook hook);
    void setFrameListener(FrameListener listener);

    // --- position ---
    // Sets the squares without telling anyone (the next "S" reports them).
    void setSquares(std::string squares);
    // Sets the squares and, once the board has been asked for its status and is not silent,
    // sends an unasked status frame. Returns whether a frame was queued.
    bool move(std::string squares);
    // Queues a status frame now, asked or not (unless silent).
    void sendStatus();
    // Queues bytes exactly as given, also when silent.
    void sendRaw(Bytes bytes);
    // Waits until every queued byte has been written to the pty.
    bool waitUntilSent(std::chrono::milliseconds timeout);

    // --- what the board received ---
    std::vector<ReceivedFrame> frames() const;
    std::vector<ReceivedFrame> frames(char letter) const;  // stray bytes excluded
    void clearFrames();
    // The `nth` (from 0) non-stray frame of `letter` since the last clearFrames(), waiting for it.
    std::optional<ReceivedFrame> waitForFrame(char letter, std::chrono::milliseconds timeout, std::size_t nth = 0);
    // Waits until at least `count` non-stray frames of `letter` have been received.
    bool waitForCount(char letter, std::size_t count, std::chrono::milliseconds timeout);
    // Waits until `done` holds for the recorded frames; evaluated under the lock.
    bool waitUntil(const std::function<bool(const std::vector<ReceivedFrame>&)>& done,
                   std::chrono::milliseconds timeout);
    // The 81 LED values of the last "L" frame with a good check, or nothing.
    std::optional<std::array<int, 81>> lastLeds() const;
    std::array<std::uint8_t, 16> settings() const;
    std::string squares() const;
    bool statusRequested() const;
    // The line settings the other side has put on the pty (it shares one termios).
    termios lineSettings() const;

private:
    struct Outgoing {
        Clock::time_point due;
        Bytes bytes;
    };

    void run();
    void readAvailable();
    void writeDue();
    void onByte(std::uint8_t byte);
    void finishFrame(ReceivedFrame frame);
    void answer(const ReceivedFrame& frame);
    std::optional<std::string> normalReply(const ReceivedFrame& frame);
    void queue(Bytes bytes, Clock::duration delay);
    void queueStatusLocked();
    void wake() const;

    int master_ = -1;
    int slave_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::string slavePath_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    BoardConfig config_;
    std::map<char, Clock::duration> delays_;
    std::map<char, int> unansweredTries_;
    std::map<char, bool> answers_;
    std::map<std::string, int> arrivals_;
    ReplyHook hook_;
    FrameListener listener_;
    bool statusRequested_ = false;
    bool stopping_ = false;
    std::vector<ReceivedFrame> frames_;
    std::optional<ReceivedFrame> partial_;
    std::vector<Outgoing> outgoing_;
    std::size_t outgoingOffset_ = 0;
    std::thread thread_;
};

}  // namespace boardsim
