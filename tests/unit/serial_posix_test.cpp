// The POSIX serial backend against pseudo-terminals, and its enumeration inside a private /dev.
#include "boardsim/board_simulator.h"
#include "boardsim/private_dev.h"
#include "fakes/terminal_taker.h"
#include "serial/exclusive_ports_posix.h"
#include "serial/serial_port.h"
#include "serial/terminal_users_posix.h"
#include "serial/uucp_lock.h"
#include "settings/temp_folder.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using boardsim::BoardSimulator;
using boardsim::Bytes;

namespace {

// Polls `done` until it holds or the time-out passes; for state that no one signals.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::unique_ptr<SerialPort> openConfigured(const std::string& path) {
    auto port = openSerialPort(path);
    port->setReadTimeout(1000ms);
    port->setWriteTimeout(1000ms);
    port->clearDtr();
    return port;
}

// A pty whose master nobody reads, so that writes to the slave fill up and block.
class UnreadPty {
public:
    UnreadPty() {
        std::array<char, 128> name{};
        if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) == 0) path_ = name.data();
    }
    ~UnreadPty() {
        ::close(master_);
        ::close(slave_);
    }
    UnreadPty(const UnreadPty&) = delete;
    UnreadPty& operator=(const UnreadPty&) = delete;
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

constexpr int kNobody = 65534;

// Runs `body` in a child process that, when this one is root, has become the unprivileged user
// nobody first; gives the child's exit status. While this process has other threads (a board
// simulator's), `body` must make system calls only.
template <typename Body>
int inUnprivilegedChild(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Raw calls: they change this thread only, the child's one thread.
        if (::geteuid() == 0 && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, kNobody) != 0 ||
                                 ::syscall(SYS_setuid, kNobody) != 0)) {
            ::_exit(255);
        }
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

// What a second program that neither locks nor checks gets when it opens `path`: 0 or errno.
int openByAnotherProgram(const std::string& path) {
    const char* name = path.c_str();
    return inUnprivilegedChild([name] {
        const int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 ? 0 : errno;
    });
}

// The number of a process that has ended and been reaped.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

std::string asciiLock(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

std::string binaryLock(int pid) { return std::string(reinterpret_cast<const char*>(&pid), sizeof pid); }

// A temporary lock folder.
class LockFolder {
public:
    LockFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "uucp_lock_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~LockFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    LockFolder(const LockFolder&) = delete;
    LockFolder& operator=(const LockFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path lockPath(const std::string& device) const { return path_ / ("LCK.." + device); }
    void write(const std::string& device, const std::string& content) const {
        std::ofstream(lockPath(device), std::ios::binary) << content;
    }

private:
    std::filesystem::path path_;
};

// A cooked line at 115200, as a getty or a shell keeps its terminal.
void makeCooked(int fd) {
    termios tio{};
    ::tcgetattr(fd, &tio);
    tio.c_iflag |= ICRNL | IXON;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    ::tcsetattr(fd, TCSANOW, &tio);
}

// Line settings as one comparable text.
std::string settingsText(const termios& tio) {
    std::string text = std::to_string(tio.c_iflag) + " " + std::to_string(tio.c_oflag) + " " +
                       std::to_string(tio.c_cflag) + " " + std::to_string(tio.c_lflag) + " " +
                       std::to_string(cfgetispeed(&tio)) + " " + std::to_string(cfgetospeed(&tio)) + " cc";
    for (const cc_t c : tio.c_cc) text += " " + std::to_string(c);
    return text;
}

std::string lineSettingsOf(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return std::string("tcgetattr: ") + std::strerror(errno);
    return settingsText(tio);
}

// A pseudo-terminal that no board simulator serves; the slave stays open so that its settings can
// be read at any time.
class Pty {
public:
    Pty() {
        std::array<char, 128> name{};
        if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) == 0) path_ = name.data();
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    }
    ~Pty() {
        ::close(master_);
        ::close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    // What was written to the slave side so far.
    std::string written() const {
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        std::string bytes;
        char chunk[256];
        for (ssize_t n; (n = ::read(master_, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
        return bytes;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Whether the terminal at `path` is in exclusive use: a user's open is refused, root's is not.
bool exclusiveNow(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY;
    int exclusive = 0;
    ::ioctl(fd, TIOCGEXCL, &exclusive);
    ::close(fd);
    return exclusive != 0;
}

// The descriptors of this process that are open on `path`.
std::set<int> descriptorsOn(const std::string& path) {
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) found.insert(std::stoi(entry.path().filename()));
    }
    return found;
}

}  // namespace

TEST(SerialPosix, OpensAPtyRawAt38400WithoutFlowControl) {
    BoardSimulator board;
    // A pty has no modem-control lines: raising DTR/RTS at open and clearing DTR are no failure.
    std::unique_ptr<SerialPort> port;
    ASSERT_NO_THROW(port = openConfigured(board.slavePath()));
    const termios tio = board.lineSettings();
    EXPECT_EQ(cfgetispeed(&tio), B38400);
    EXPECT_EQ(cfgetospeed(&tio), B38400);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // Anything cooked would corrupt the protocol: stripped parity bits, CR turned into LF,
    // XON/XOFF swallowed, echoed replies, LF sent as CR LF.
    EXPECT_EQ(tio.c_iflag & (ISTRIP | ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | INPCK | PARMRK), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 10);
}

TEST(SerialPosix, ReadsWaitingBytesUnchangedAndInOrder) {
    BoardSimulator board;
    auto port = openConfigured(board.slavePath());
    EXPECT_EQ(port->waiting(), 0u);
    const Bytes sent{0xF6, 0x00, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0xFF};
    board.sendRaw(sent);
    ASSERT_TRUE(eventually([&] { return port->waiting() == sent.size(); })) << port->waiting();
    Bytes received;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto byte = port->readByte();
        ASSERT_TRUE(byte.has_value());
        received.push_back(*byte);
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(port->waiting(), 0u);
}

TEST(SerialPosix, ReadGivesNothingWhenTheTimeOutPasses) {
    BoardSimulator board;
    auto port = openConfigured(board.slavePath());
    EXPECT_FALSE(port->readByte().has_value());
}

TEST(SerialPosix, WritesReachTheBoardUnchanged) {
    BoardSimulator board;
    auto port = openConfigured(board.slavePath());
    const Bytes frame = boardsim::encodeFrame("V");
    port->write(frame);
    const auto v = board.waitForFrame('V', 10s);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->raw, frame);
    EXPECT_TRUE(v->checkOk && v->parityOk);

    // Bytes that a cooked line would translate or swallow go out as they are.
    const Bytes plain{0x0A, 0x0D, 0x11, 0x13, 0x7F};
    port->write(plain);
    ASSERT_TRUE(board.waitUntil([&](const auto& frames) { return frames.size() == 1 + plain.size(); }, 10s));
    Bytes strays;
    for (const auto& f : board.frames()) {
        if (f.stray) strays.insert(strays.end(), f.raw.begin(), f.raw.end());
    }
    EXPECT_EQ(strays, plain);
}

TEST(SerialPosix, WriteFailsWhenTheTimeOutPasses) {
    UnreadPty pty;
    ASSERT_FALSE(pty.path().empty());
    auto port = openSerialPort(pty.path());
    port->setWriteTimeout(100ms);
    const Bytes lots(1 << 20, 0x55);
    try {
        port->write(lots);
        FAIL() << "a write to a pty that nobody reads completed";
    } catch (const SerialError& e) {
        EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos) << e.what();
    }
}

TEST(SerialPosix, PortHeldByAnotherOpenerIsRefused) {
    BoardSimulator board;
    auto first = openSerialPort(board.slavePath());
    try {
        openSerialPort(board.slavePath());
        FAIL() << "a second open succeeded";
    } catch (const SerialError& e) {
        EXPECT_NE(std::string(e.what()).find(board.slavePath()), std::string::npos) << e.what();
    }
    first.reset();
    EXPECT_NO_THROW(openSerialPort(board.slavePath()));
}

// A program that takes no lock of any kind is kept out for as long as the port is open, and let in
// once it has closed, though the board side of the pseudo-terminal stays open throughout.
TEST(SerialPosix, AnOpenPortIsTakenForExclusiveUseUntilItCloses) {
    BoardSimulator board;
    ASSERT_EQ(::chmod(board.slavePath().c_str(), 0666), 0) << std::strerror(errno);
    auto port = openSerialPort(board.slavePath());
    EXPECT_EQ(openByAnotherProgram(board.slavePath()), EBUSY);
    port.reset();
    EXPECT_EQ(openByAnotherProgram(board.slavePath()), 0);
}

// A program that took the port for exclusive use holds it, though root could still open it: the
// port is refused untouched, and the holder keeps its flag and its line settings.
TEST(SerialPosix, APortInExclusiveUseByAnotherProgramIsRefusedUntouched) {
    // Any other user's open fails on the flag anyway, which would hide a missing check.
    if (::geteuid() != 0) GTEST_SKIP() << "only root's open gets past exclusive use";
    BoardSimulator board;
    const int holder = ::open(board.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    termios before{};
    ASSERT_EQ(::tcgetattr(holder, &before), 0);
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0) << std::strerror(errno);
    try {
        openSerialPort(board.slavePath());
        ADD_FAILURE() << "a port in exclusive use was opened";
    } catch (const SerialError& e) {
        EXPECT_NE(std::string(e.what()).find(board.slavePath()), std::string::npos) << e.what();
    }
    int exclusive = 0;
    EXPECT_EQ(::ioctl(holder, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the holder's flag was cleared";
    termios after{};
    ASSERT_EQ(::tcgetattr(holder, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ::ioctl(holder, TIOCNXCL);
    ::close(holder);
}

// The console interrupt gives back the exclusive use of every port still open, though it ends the
// program without closing them; a port that was closed is no longer touched.
TEST(SerialPosix, ReleasingExclusivePortsLetsOthersInWhileThePortsStayOpen) {
    BoardSimulator first;
    BoardSimulator second;
    BoardSimulator closed;
    for (const auto* board : {&first, &second, &closed}) {
        ASSERT_EQ(::chmod(board->slavePath().c_str(), 0666), 0) << std::strerror(errno);
    }
    const std::string firstBefore = settingsText(first.lineSettings());
    auto a = openSerialPort(first.slavePath());
    auto b = openSerialPort(second.slavePath());
    const std::set<int> simulators = descriptorsOn(closed.slavePath());
    auto c = openSerialPort(closed.slavePath());
    std::set<int> ours = descriptorsOn(closed.slavePath());
    for (const int fd : simulators) ours.erase(fd);
    ASSERT_EQ(ours.size(), 1u);
    const int closedDescriptor = *ours.begin();
    c.reset();
    // Another program takes the closed port for itself, on the very descriptor number the closed
    // port had; releasing must leave its flag alone.
    const int other = ::open(closed.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(other, closedDescriptor) << std::strerror(errno);
    ASSERT_EQ(::ioctl(other, TIOCEXCL), 0);
    EXPECT_EQ(openByAnotherProgram(first.slavePath()), EBUSY);
    ASSERT_NE(settingsText(first.lineSettings()), firstBefore);
    releaseExclusivePorts();
    EXPECT_EQ(openByAnotherProgram(first.slavePath()), 0);
    EXPECT_EQ(openByAnotherProgram(second.slavePath()), 0);
    EXPECT_EQ(settingsText(first.lineSettings()), firstBefore) << "the line was left as this program set it";
    int exclusive = 0;
    EXPECT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    ::close(other);
}

// The table of ports that a signal gives back has no fixed size: every port open is given back.
TEST(SerialPosix, ReleasingReachesEveryPortHoweverManyAreOpen) {
    constexpr std::size_t kPorts = 300;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 3 * kPorts + 100) GTEST_SKIP() << "too few descriptors";
    const rlimit before = limit;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    {
        std::vector<std::unique_ptr<Pty>> ptys;
        std::vector<std::unique_ptr<SerialPort>> ports;
        for (std::size_t i = 0; i < kPorts; ++i) {
            ptys.push_back(std::make_unique<Pty>());
            ASSERT_FALSE(ptys.back()->path().empty());
            ports.push_back(openSerialPort(ptys.back()->path()));
        }
        releaseExclusivePorts();
        std::size_t stillExclusive = 0;
        for (const auto& pty : ptys) stillExclusive += exclusiveNow(pty->path()) ? 1 : 0;
        EXPECT_EQ(stillExclusive, 0u);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// A line that nobody holds gets back the settings it had once this program closes it, whether or
// not a board answered on it.
TEST(SerialPosix, ClosingAPortPutsItsLineSettingsBack) {
    const Pty pty;
    ASSERT_FALSE(pty.path().empty());
    makeCooked(pty.slave());
    const std::string before = lineSettingsOf(pty.slave());
    auto port = openSerialPort(pty.path());
    ASSERT_NE(lineSettingsOf(pty.slave()), before) << "the port was not set raw at all";
    port->setReadTimeout(1000ms);
    port.reset();
    EXPECT_EQ(lineSettingsOf(pty.slave()), before);
}

// A terminal that is a process's controlling terminal (a getty's serial console, a shell's
// terminal) is that process's line, and so is this program's own: refused without a byte written
// and without a change to its settings.
TEST(SerialPosix, AControllingTerminalIsRefusedUntouched) {
    struct Case {
        const char* name;
        bool openedByTheHolder;  // the process whose terminal it is opens it itself
    };
    for (const Case c : {Case{"another process's terminal", false}, Case{"this process's own terminal", true}}) {
        SCOPED_TRACE(c.name);
        const Pty pty;
        ASSERT_FALSE(pty.path().empty());
        makeCooked(pty.slave());
        const std::string before = lineSettingsOf(pty.slave());
        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (::setsid() < 0 || ::ioctl(pty.slave(), TIOCSCTTY, 0) != 0) ::_exit(2);
            int status = 0;
            if (c.openedByTheHolder) {
                try {
                    openSerialPort(pty.path());
                    status = 3;
                } catch (const SerialError&) {
                }
            }
            const char done = static_cast<char>(status);
            if (::write(ready[1], &done, 1) != 1) ::_exit(2);
            char ignored = 0;
            while (::read(release[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char done = 1;
        ASSERT_EQ(::read(ready[0], &done, 1), 1);
        EXPECT_EQ(done, 0) << "the holder opened its own terminal as a port";
        if (!c.openedByTheHolder) {
            try {
                openSerialPort(pty.path());
                ADD_FAILURE() << "another process's terminal was opened";
            } catch (const SerialError& e) {
                EXPECT_NE(std::string(e.what()).find(std::to_string(holder)), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(pty.written(), "");
        EXPECT_EQ(lineSettingsOf(pty.slave()), before);
        EXPECT_FALSE(exclusiveNow(pty.path()));
        ::close(ready[0]);
        ::close(release[1]);
        int status = 0;
        ::waitpid(holder, &status, 0);
    }
}

// A process that had a line open before this program took it may make it its controlling terminal
// between the look before the opens and the first write. The ports opened together are looked at
// once more when all are open: the taken line goes back as it was, with nothing written, and the
// others are kept.
TEST(PortOpening, ALineTakenAsATerminalAfterItsOpenIsGivenBackUntouched) {
    const Pty taken;
    const Pty kept;
    ASSERT_FALSE(taken.path().empty());
    ASSERT_FALSE(kept.path().empty());
    makeCooked(taken.slave());
    const std::string before = lineSettingsOf(taken.slave());
    TerminalTaker taker(taken.path());
    ASSERT_TRUE(taker.opened());

    PortOpening opening;
    auto takenPort = opening.open(taken.path());
    auto keptPort = opening.open(kept.path());
    ASSERT_TRUE(taker.take());
    opening.settle();

    EXPECT_EQ(lineSettingsOf(taken.slave()), before);
    EXPECT_FALSE(exclusiveNow(taken.path()));
    EXPECT_EQ(takenPort->waiting(), 0u);
    EXPECT_EQ(takenPort->readByte(), std::nullopt);
    const std::uint8_t version = 'V';
    try {
        takenPort->write(std::span<const std::uint8_t>(&version, 1));
        ADD_FAILURE() << "a write to the given-back line passed";
    } catch (const SerialError& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(taker.pid())), std::string::npos) << e.what();
    }
    EXPECT_EQ(taken.written(), "");
    takenPort.reset();
    EXPECT_EQ(lineSettingsOf(taken.slave()), before);

    EXPECT_TRUE(exclusiveNow(kept.path()));
    keptPort->write(std::span<const std::uint8_t>(&version, 1));
    EXPECT_EQ(kept.written(), "V");
}

// The process folders as /proc shows them, each a case of its own; the device is 136:300, whose
// minor number needs both parts of tty_nr.
TEST(TerminalUsers, TheControllingTerminalIsReadAfterTheLastParenthesis) {
    const dev_t device = makedev(136, 300);
    const std::string ttyNr = std::to_string((136 << 8) | (300 & 0xFF) | ((300 & ~0xFF) << 12));
    const std::string other = std::to_string((136 << 8) | 5);
    struct Case {
        const char* name;
        std::string folder;
        std::string stat;
        long holder;
    };
    // Numbers above any process number the kernel gives: no real process of that number leads
    // another session, for which the scan would pass the folder over.
    const std::vector<Case> cases{
        {"a plain command name", "4194400", "4194400 (getty) S 1 4194400 4194400 " + ttyNr + " 4194400 4194560 0", 4194400},
        {"spaces and parentheses in the name", "4194401", "4194401 (a (b) c) S 1 4194401 4194401 " + ttyNr + " 4194401 0", 4194401},
        // Counted from the first ")", the fields would find the device in the name.
        {"the device inside the name", "4194402", "4194402 (x) S 1 1 1 " + ttyNr + " y) S 1 4194402 4194402 0 -1 0", 0},
        {"another terminal", "4194403", "4194403 (sh) S 1 4194403 4194403 " + other + " 4194403 0", 0},
        {"no terminal", "4194404", "4194404 (cron) S 1 4194404 4194404 0 -1 0", 0},
        {"a cut-off line", "4194405", "4194405 (cut) S 1 105", 0},
        {"no process folder", "self", "106 (self) S 1 106 106 " + ttyNr + " 106 0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder proc;
        proc.write(std::filesystem::path(c.folder) / "stat", c.stat);
        std::filesystem::create_directories(proc.path() / "999");  // a process that ended mid-scan
        EXPECT_EQ(ControllingTerminals::scan(proc.path()).holderOf(device), c.holder);
    }
    EXPECT_EQ(ControllingTerminals::scan("/nonexistent-proc").holderOf(device), 0);
}

TEST(TerminalUsers, AKernelConsoleIsKnownByNameOrByDeviceNumber) {
    const TempFolder sys;
    sys.write("active", "ttyS0 tty0\n");
    sys.write("class/ttyS0/dev", "4:64\n");
    sys.write("class/tty0/dev", "4:0\n");
    const auto active = sys.path() / "active";
    const auto classes = sys.path() / "class";
    EXPECT_TRUE(isKernelConsole("/dev/ttyS0", makedev(4, 64), active, classes));
    // A link of another name to the console's device.
    EXPECT_TRUE(isKernelConsole("/dev/ttyUSB0", makedev(4, 64), active, classes));
    EXPECT_FALSE(isKernelConsole("/dev/ttyS1", makedev(4, 65), active, classes));
    EXPECT_FALSE(isKernelConsole("/dev/ttyS0", makedev(4, 64), sys.path() / "missing", classes));
}

TEST(UucpLock, NamesTheHolderOnlyWhileItsProcessLives) {
    const LockFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const long live = ::getpid();
    const pid_t ended = endedProcess();
    struct Case {
        const char* name;
        std::string content;
        long holder;
    };
    const std::vector<Case> cases{
        {"ascii", asciiLock(live), live},
        {"ascii without padding", std::to_string(live) + "\n", live},
        {"binary", binaryLock(static_cast<int>(live)), live},
        {"ascii of an ended process", asciiLock(ended), 0},
        {"binary of an ended process", binaryLock(ended), 0},
        // 0 and -1 would address process groups, which always "live".
        {"zero", asciiLock(0), 0},
        {"negative", asciiLock(-1), 0},
        {"empty", "", 0},
        {"no number", "ttyUSB0\n", 0},
        {"beyond any process number", "99999999999\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.write("ttyUSB0", c.content);
        EXPECT_EQ(liveUucpLockHolder(folder.path(), "ttyUSB0"), c.holder);
    }
    // Another port's lock holds nothing here, and neither does a missing folder.
    EXPECT_EQ(liveUucpLockHolder(folder.path(), "ttyUSB1"), 0);
    EXPECT_EQ(liveUucpLockHolder(folder.path() / "missing", "ttyUSB0"), 0);
}

// A holder that may not be signalled (another user's process) lives all the same.
TEST(UucpLock, AProcessOfAnotherUserHolds) {
    const LockFolder folder;
    ASSERT_FALSE(folder.path().empty());
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    folder.write("ttyUSB0", asciiLock(1));
    ASSERT_EQ(::chmod((folder.path() / "LCK..ttyUSB0").c_str(), 0644), 0);
    const std::string path = folder.path().string();
    EXPECT_EQ(inUnprivilegedChild([&path] { return liveUucpLockHolder(path, "ttyUSB0") == 1 ? 0 : 1; }), 0);
}

TEST(SerialPosix, OpenFailuresAreSerialErrors) {
    for (const char* path : {"/dev/ttyUSB-no-such-port", "/dev/null"}) {
        try {
            openSerialPort(path);
            ADD_FAILURE() << path << " opened";
        } catch (const SerialError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

class SerialEnumeration : public ::testing::Test {
protected:
    void SetUp() override {
        if (!boardsim::privateDevAvailable()) GTEST_SKIP() << "needs root and mount namespaces";
    }

    std::string listIn(const boardsim::DevLinks& links, const std::string& before = "") {
        std::vector<std::string> command{boardsim::listPortsTool()};
        if (!before.empty()) command = {"sh", "-c", before + " && exec \"$0\"", boardsim::listPortsTool()};
        const auto result = boardsim::runInPrivateDev(links, command);
        EXPECT_EQ(result.exitStatus, 0);
        return result.out;
    }

    BoardSimulator board;
};

TEST_F(SerialEnumeration, ListsSerialNamesInNaturalOrderWithFullPaths) {
    const std::string pty = board.slavePath();
    const std::string listed = listIn({{"ttyUSB10", pty},
                                       {"ttyUSB2", pty},
                                       {"ttyACM0", pty},
                                       {"ttyAMA1", pty},
                                       {"rfcomm0", pty},
                                       {"ttyS1", pty},
                                       {"ttyUSB", pty},
                                       {"ttyUSBx1", pty},
                                       {"board0", pty},
                                       {"serial/ttyUSB3", pty}});
    EXPECT_EQ(listed, "/dev/rfcomm0\n/dev/ttyACM0\n/dev/ttyAMA1\n/dev/ttyS1\n/dev/ttyUSB2\n/dev/ttyUSB10\n");
}

TEST_F(SerialEnumeration, MachinePortsStayOutOfAPrivateDev) { EXPECT_EQ(listIn({}), ""); }

TEST_F(SerialEnumeration, TtySWithoutAUartIsLeftOut) {
    // Plain files named after the machine's ttyS entries: their sysfs type decides, and nothing
    // is ever opened.
    std::string touch = "true";
    std::string expected;
    std::vector<std::pair<int, bool>> entries;  // number, has a UART
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/tty")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ttyS", 0) != 0 || name.size() == 4) continue;
        std::ifstream typeFile(entry.path() / "type");
        int type = -1;
        if (!(typeFile >> type)) continue;
        entries.emplace_back(std::stoi(name.substr(4)), type != 0);
    }
    if (entries.empty()) GTEST_SKIP() << "no ttyS entries in sysfs";
    std::sort(entries.begin(), entries.end());
    for (const auto& [number, hasUart] : entries) {
        touch += " && touch /dev/ttyS" + std::to_string(number);
        if (hasUart) expected += "/dev/ttyS" + std::to_string(number) + "\n";
    }
    EXPECT_EQ(listIn({}, touch), expected);
}

// The connector's open of a port inside a private /dev whose lock folders are a test's own.
class LockedPort : public ::testing::Test {
protected:
    void SetUp() override {
        if (!boardsim::privateDevAvailable()) GTEST_SKIP() << "needs root and mount namespaces";
        ASSERT_FALSE(locks.path().empty());
    }

    std::string openInPrivateDev() {
        // The bind mounts stay inside the namespace; /var/lock is a link to /run/lock on most systems.
        const std::string script =
            "mount --bind \"$1\" /run/lock && { [ -L /var/lock ] || mount --bind \"$1\" /var/lock; } && "
            "exec \"$0\" /dev/ttyUSB0";
        // Far longer than an open takes, so that an open that hangs shows as such.
        const auto result =
            boardsim::runInPrivateDev({{"ttyUSB0", board.slavePath()}},
                                      {"sh", "-c", script, boardsim::openPortTool(), locks.path().string()}, 10s);
        EXPECT_FALSE(result.timedOut) << "the open hung";
        EXPECT_EQ(result.exitStatus, 0);
        return result.out;
    }

    BoardSimulator board;
    LockFolder locks;
};

TEST_F(LockedPort, ALiveHolderKeepsThePortAndAStaleLockDoesNot) {
    EXPECT_EQ(openInPrivateDev(), "Port /dev/ttyUSB0 connected\n");
    locks.write("ttyUSB0", asciiLock(::getpid()));
    EXPECT_EQ(openInPrivateDev(), "Port /dev/ttyUSB0 not connected\n");
    locks.write("ttyUSB0", asciiLock(endedProcess()));
    EXPECT_EQ(openInPrivateDev(), "Port /dev/ttyUSB0 connected\n");
}

// Any user may create entries in the lock folder. One that is no regular file holds no lock, and
// looking at it must neither block (a FIFO with no writer, a terminal with nothing to read) nor
// take a terminal as the controlling one.
TEST_F(LockedPort, ALockThatIsNoRegularFileHoldsNothing) {
    const UnreadPty terminal;
    ASSERT_FALSE(terminal.path().empty());
    const std::filesystem::path lock = locks.lockPath("ttyUSB0");
    struct Case {
        const char* name;
        std::function<int()> make;
    };
    const std::vector<Case> cases{
        {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0644); }},
        {"a link to a terminal", [&] { return ::symlink(terminal.path().c_str(), lock.c_str()); }},
        {"a directory", [&] { return ::mkdir(lock.c_str(), 0755); }},
        {"an empty file", [&] { return std::ofstream(lock).good() ? 0 : -1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove_all(lock, ignored);
        ASSERT_EQ(c.make(), 0) << std::strerror(errno);
        EXPECT_EQ(openInPrivateDev(), "Port /dev/ttyUSB0 connected\n");
    }
}
