// The simulator is the e-board of every pty-based test, so its wire format and its answers must
// be right: a fault here would make the connector's tests pass or fail for the wrong reason.
#include "boardsim/board_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <string>

using namespace std::chrono_literals;
using boardsim::BoardSimulator;
using boardsim::Bytes;
using boardsim::encodeFrame;

namespace {

// The client side of the pty, raw, as the connector's port would be.
class Client {
public:
    // Opens the pty slave with O_NOCTTY so it does not become the test's controlling terminal,
    // then makes it raw. Without raw mode, echo and CR-to-LF translation would alter the bytes in
    // both directions; for example, the "\r" ending "i00zr44\r" would be read as "\n". If open
    // fails, fd_ is -1 and ok() reports it.
    explicit Client(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    // Copying is deleted below, so each descriptor is closed by exactly one Client.
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Tests that use the client right after construction check this first, because every later
    // call would act on descriptor -1.
    bool ok() const { return fd_ >= 0; }

    // A single write must take every byte, so a short write fails the test. As a gtest ASSERT
    // inside a helper, a failure returns only from send, not from the calling test.
    void send(const Bytes& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Encodes the command the way a board encodes its replies: odd parity on each byte, followed
    // by the two check digits.
    void sendCommand(const std::string& text) { send(encodeFrame(text)); }

    // Exactly `count` bytes, or fewer when they do not come within the time-out.
    Bytes receive(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Loops until exactly `count` bytes arrive or the deadline passes, whichever comes first.
        while (got.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The remaining time is truncated to whole milliseconds, and the loop ends once none
            // is left.
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A poll time-out or error simply loops back, where the remaining time is recomputed.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::uint8_t buffer[256];
            // Never reads past `count`, so the bytes of a following frame stay queued for the next
            // receive. For example, receive(7) leaves the 67 bytes of a status reply behind a "v"
            // reply.
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n > 0) got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // A frame is one byte per character plus two check digits, so "v0210" is 7 bytes.
    Bytes receiveFrame(const std::string& expectedText) { return receive(expectedText.size() + 2); }

private:
    int fd_;
};

// Builds the starting position independently of squaresFromFen, so the two can be compared. In
// board order rank 1 runs from h1 to a1, which gives "RNBKQBNR", and empty squares are '.'.
std::string starting() {
    return std::string("RNBKQBNR") + std::string(8, 'P') + std::string(32, '.') + std::string(8, 'p') + "rnbkqbnr";
}

}  // namespace

// Worked example: 'V' is 0x56, which has four one bits, so bit 7 is set to give 0xD6. The check of
// "V" is "56", and '5' (0x35) and '6' (0x36) each have four ones, which gives 0xB5 and 0xB6.
TEST(BoardWireFormat, FramesCarryOddParityAndTheXorCheck) {
    // The command bytes of the protocol's worked examples; a board's replies use the same encoding.
    struct Case {
        std::string text;
        Bytes wire;
    };
    const Case cases[] = {
        {"V", {0xD6, 0xB5, 0xB6}},
        {"I00", {0x49, 0xB0, 0xB0, 0x34, 0xB9}},
        {"R02", {0x52, 0xB0, 0x32, 0xB5, 0xB0}},
        {"W00E5", {0x57, 0xB0, 0xB0, 0x45, 0xB5, 0x32, 0x37}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeFrame(c.text), c.wire) << c.text;
    }
    EXPECT_EQ(boardsim::checkDigits("S"), "53");
    EXPECT_EQ(boardsim::checkDigits("v0000"), "76");  // check below 128, upper case, two digits
    EXPECT_EQ(boardsim::checkDigits("w0000"), "77");
    // 0x69 ^ 0x30 ^ 0x30 ^ 0x0D = 0x64, so a control character in the text counts toward the check
    // like any other code.
    EXPECT_EQ(boardsim::checkDigits(std::string("i00\r")), "64");
    // Covers every 7-bit code: the parity bit always makes the bit count odd and never changes the
    // low seven bits.
    for (int c = 0; c < 128; ++c) {
        EXPECT_EQ(std::popcount(boardsim::withOddParity(static_cast<char>(c))) % 2, 1) << c;
        EXPECT_EQ(boardsim::withOddParity(static_cast<char>(c)) & 0x7F, c);
    }
}

TEST(BoardWireFormat, FenPlacementGivesSquaresInBoardOrder) {
    EXPECT_EQ(boardsim::squaresFromFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR"), starting());
    EXPECT_EQ(boardsim::startingSquares(), starting());
    EXPECT_EQ(boardsim::squaresFromFen("8/8/8/8/8/8/8/8"), std::string(64, '.'));
    // h1 is the first square, a1 the eighth, a8 the last.
    EXPECT_EQ(boardsim::squaresFromFen("8/8/8/8/8/8/8/7K"), "K" + std::string(63, '.'));
    // a1 is the last square of rank 1 in board order, so a king there lands at index 7.
    EXPECT_EQ(boardsim::squaresFromFen("8/8/8/8/8/8/8/K7"), std::string(7, '.') + "K" + std::string(56, '.'));
    EXPECT_EQ(boardsim::squaresFromFen("?7/8/8/8/8/8/8/8"), std::string(63, '.') + "?");
    // Bad placements include wrong rank counts, ranks one square short or long, an unknown piece
    // letter and a trailing slash.
    for (const char* bad : {"", "8/8/8/8/8/8/8", "8/8/8/8/8/8/8/8/8", "9/8/8/8/8/8/8/8", "7/8/8/8/8/8/8/8",
                            "8/8/8/8/8/8/8/7KK", "x7/8/8/8/8/8/8/8", "44/8/8/8/8/8/8/8/"}) {
        EXPECT_THROW(boardsim::squaresFromFen(bad), std::invalid_argument) << bad;
    }
}

// The cases run in order on one board, so the write changes the later read: address 04 reads 03
// from the default settings before the write and 0A after it.
TEST(BoardSimulatorTest, AnswersEachCommandWithItsReplyFrame) {
    BoardSimulator board;
    Client client(board.slavePath());
    ASSERT_TRUE(client.ok());
    struct Case {
        std::string command;
        std::string reply;
    };
    const Case cases[] = {
        {"V", "v0210"},          {"I00", "i00zr44\r"}, {"R02", "r0205"},
        {"R04", "r0403"},        {"W040A", "w040A"},   {"R04", "r040A"},  // the write is stored
        {"S", "s" + starting()},
    };
    for (const auto& c : cases) {
        client.sendCommand(c.command);
        EXPECT_EQ(client.receiveFrame(c.reply), encodeFrame(c.reply)) << c.command;
    }
    EXPECT_EQ(board.settings()[4], 0x0A);
    EXPECT_TRUE(board.statusRequested());

    const auto frames = board.frames();
    // One recorded frame per command, and no stray bytes, shows that the client's bytes were
    // framed exactly.
    ASSERT_EQ(frames.size(), std::size(cases));
    EXPECT_EQ(frames[4].letter, 'W');
    EXPECT_EQ(frames[4].data, "040A");
    EXPECT_EQ(frames[4].checkDigits, boardsim::checkDigits("W040A"));
    EXPECT_EQ(frames[4].raw, encodeFrame("W040A"));
    EXPECT_TRUE(frames[4].complete && frames[4].checkOk && frames[4].parityOk && !frames[4].stray);
}

// The frame is "L", two characters, 81 two-digit values and two check digits: 1 + 2 + 162 + 2 =
// 167 bytes, as checked at the end.
TEST(BoardSimulatorTest, RecordsLedFrameWithoutReplying) {
    BoardSimulator board;
    Client client(board.slavePath());
    std::string leds = "32";
    for (int i = 0; i < 81; ++i) leds += (i == 0 || i == 80) ? "FF" : (i == 40 ? "1F" : "00");
    client.sendCommand("L" + leds);
    // "V" follows "L" so that the first reply proves nothing was sent for "L".
    client.sendCommand("V");
    // The first bytes back answer "V": nothing was sent for "L".
    EXPECT_EQ(client.receiveFrame("v0210"), encodeFrame("v0210"));
    const auto values = board.lastLeds();
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ((*values)[0], 255);
    EXPECT_EQ((*values)[40], 0x1F);
    EXPECT_EQ((*values)[80], 255);
    EXPECT_EQ((*values)[1], 0);
    const auto l = board.waitForFrame('L', 10s);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->raw.size(), 167u);
}

TEST(BoardSimulatorTest, BadFramesAreRecordedAndNotAnswered) {
    BoardSimulator board;
    Client client(board.slavePath());
    Bytes badCheck = encodeFrame("R02");
    // Replacing the last check digit keeps its parity odd, so only the check is wrong.
    badCheck.back() = boardsim::withOddParity('1');
    Bytes badParity = encodeFrame("R03");
    // Flipping bit 7 of one byte makes its parity even while its 7-bit code, and so the check,
    // stays correct.
    badParity[1] ^= 0x80;
    Bytes lowerCaseCheck = encodeFrame("W0A08");  // check 2E sent as 2e
    lowerCaseCheck.back() = boardsim::withOddParity('e');
    client.send(badCheck);
    client.send(badParity);
    client.send(lowerCaseCheck);
    client.send({boardsim::withOddParity('x')});
    const Bytes r02 = encodeFrame("R02");
    // "R0" is followed by the "V" command letter, which ends it as an incomplete "R" frame with
    // data "0".
    client.send(Bytes(r02.begin(), r02.begin() + 2));  // cut short by the next letter
    client.sendCommand("V");
    EXPECT_EQ(client.receiveFrame("v0210"), encodeFrame("v0210"));
    // Makes sure the "V" frame has been recorded before the frames are inspected.
    ASSERT_TRUE(board.waitForCount('V', 1, 10s));

    const auto frames = board.frames();
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_TRUE(frames[0].complete);
    EXPECT_FALSE(frames[0].checkOk);
    EXPECT_TRUE(frames[0].parityOk);
    EXPECT_TRUE(frames[1].checkOk);
    EXPECT_FALSE(frames[1].parityOk);
    EXPECT_FALSE(frames[2].checkOk);
    EXPECT_TRUE(frames[3].stray);
    EXPECT_EQ(frames[3].letter, 'x');
    EXPECT_FALSE(frames[4].complete);
    EXPECT_EQ(frames[4].data, "0");
    EXPECT_TRUE(frames[5].checkOk);
    // Address 0A (index 10) keeps its default, because a bad check stops the write from being
    // stored.
    EXPECT_EQ(board.settings()[10], 0);  // the write with the bad check was not stored
}

TEST(BoardSimulatorTest, SilentBoardAnswersNothingButRawBytesStillGo) {
    boardsim::BoardConfig config;
    config.silent = true;
    BoardSimulator board(config);
    Client client(board.slavePath());
    client.sendCommand("V");
    client.sendCommand("S");
    // Waits for "S" so the board has been asked for its status; move still queues nothing because
    // the board is silent.
    ASSERT_TRUE(board.waitForCount('S', 1, 10s));
    EXPECT_FALSE(board.move(std::string(64, '.')));
    board.sendRaw({0x01, 0xFF});
    // Raw bytes go out even though they form no valid frame.
    EXPECT_EQ(client.receive(2), (Bytes{0x01, 0xFF}));
    board.setSilent(false);
    client.sendCommand("V");
    // The earlier "V" and "S" got no reply, so the first frame back answers this "V".
    EXPECT_EQ(client.receiveFrame("v0210"), encodeFrame("v0210"));
}

TEST(BoardSimulatorTest, UnaskedStatusFramesOnlyAfterTheFirstStatusRequest) {
    BoardSimulator board;
    Client client(board.slavePath());
    const std::string moved = boardsim::squaresFromFen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR");
    // move returns false before any status request, and nothing is sent.
    EXPECT_FALSE(board.move(moved));
    client.sendCommand("S");
    EXPECT_EQ(client.receiveFrame("s" + moved), encodeFrame("s" + moved));
    const std::string empty(64, '.');
    EXPECT_TRUE(board.move(empty));
    EXPECT_EQ(client.receiveFrame("s" + empty), encodeFrame("s" + empty));
    EXPECT_EQ(board.squares(), empty);
}

// Tries are counted per letter and data: the first "R02" and the first "R03" go unanswered, so the
// first bytes back answer the second "R02".
TEST(BoardSimulatorTest, RetriedCommandIsAnsweredOnlyOnTheConfiguredTry) {
    BoardSimulator board;
    board.setUnansweredTries('R', 1);
    Client client(board.slavePath());
    client.sendCommand("R02");
    client.sendCommand("R03");
    client.sendCommand("R02");  // second try of R02: answered
    EXPECT_EQ(client.receiveFrame("r0205"), encodeFrame("r0205"));
    client.sendCommand("R03");
    // Address 03 reads 00 from the default settings.
    EXPECT_EQ(client.receiveFrame("r0300"), encodeFrame("r0300"));
}

TEST(BoardSimulatorTest, SkippedWritesAreStoredButNotAnswered) {
    BoardSimulator board;
    board.setAnswers('W', false);
    Client client(board.slavePath());
    client.sendCommand("W0206");
    client.sendCommand("R02");
    // "r0206" rather than the default 05 shows the write was stored, and since it comes first, no
    // "w" reply was sent.
    EXPECT_EQ(client.receiveFrame("r0206"), encodeFrame("r0206"));
}

TEST(BoardSimulatorTest, DelayedReplyKeepsLaterRepliesBehindIt) {
    BoardSimulator board;
    board.setAnswerDelay('V', 200ms);
    Client client(board.slavePath());
    // One write, so that both arrive together however late the simulator reads them: a read of
    // "R00" more than the delay after "V" would rightly put its reply second.
    Bytes both = encodeFrame("V");
    const Bytes second = encodeFrame("R00");
    both.insert(both.end(), second.begin(), second.end());
    client.send(both);
    // The undelayed reply overtakes the delayed one: replies go out by due time.
    EXPECT_EQ(client.receiveFrame("r0000"), encodeFrame("r0000"));
    EXPECT_EQ(client.receiveFrame("v0210"), encodeFrame("v0210"));
    // Both replies have been read, so nothing should still be queued.
    EXPECT_TRUE(board.waitUntilSent(1s));
}

TEST(BoardSimulatorTest, ReplyHookReplacesOrSuppressesTheReply) {
    BoardSimulator board;
    board.setReplyHook([](const boardsim::ReceivedFrame& f) -> std::optional<Bytes> {
        // The replacement is sent as given, including the lower-case digits a normal reply would
        // not contain.
        if (f.letter == 'V') return encodeFrame("v01af");
        // Empty bytes suppress the reply, so the first frame back is the replaced "V".
        if (f.letter == 'R') return Bytes{};
        return std::nullopt;
    });
    Client client(board.slavePath());
    client.sendCommand("R00");
    client.sendCommand("V");
    EXPECT_EQ(client.receiveFrame("v01af"), encodeFrame("v01af"));
    client.sendCommand("I00");
    EXPECT_EQ(client.receiveFrame("i00zr44\r"), encodeFrame("i00zr44\r"));
}

TEST(BoardSimulatorTest, RecordTextAndTerminatorAreConfigurable) {
    boardsim::BoardConfig config;
    config.records = {{0, "brava"}, {1, ""}};
    config.recordTerminator = '\n';
    BoardSimulator board(config);
    Client client(board.slavePath());
    // Since "I02" gets no reply, the first bytes back must answer "I01": the empty record text
    // followed by the terminator.
    client.sendCommand("I02");  // a record the board does not hold: no reply
    client.sendCommand("I01");
    EXPECT_EQ(client.receiveFrame("i01\n"), encodeFrame("i01\n"));
    client.sendCommand("I00");
    EXPECT_EQ(client.receiveFrame("i00brava\n"), encodeFrame("i00brava\n"));
}

TEST(BoardSimulatorTest, FrameWaitsTimeOutWhenNothingComes) {
    BoardSimulator board;
    // No client is opened here, so both waits run out after 50 ms.
    EXPECT_FALSE(board.waitForFrame('V', 50ms).has_value());
    EXPECT_FALSE(board.waitForCount('V', 1, 50ms));
}

TEST(BoardSimulatorTest, ListenerSeesEveryFrame) {
    BoardSimulator board;
    std::mutex m;
    std::string letters;
    board.setFrameListener([&](const boardsim::ReceivedFrame& f) {
        // The listener runs on the board's thread, so the string needs its own lock.
        std::lock_guard lock(m);
        letters += f.letter;
    });
    Client client(board.slavePath());
    client.sendCommand("V");
    client.sendCommand("S");
    ASSERT_TRUE(board.waitForCount('S', 1, 10s));
    // Drains both replies: 7 bytes for "v0210" and 1 + 64 + 2 = 67 for the status frame.
    client.receive(7 + 67);
    // m and letters are destroyed before the board, so the listener is cleared to keep the board's
    // thread from reaching them afterwards.
    board.setFrameListener({});
    std::lock_guard lock(m);
    EXPECT_EQ(letters, "VS");
}
