// POSIX backend of the serial-port layer (Linux).
#include "serial/serial_port.h"
#include "platform/file_descriptor_posix.h"
#include "serial/exclusive_ports_posix.h"
#include "serial/terminal_users_posix.h"
#include "serial/uucp_lock.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& call, const std::string& name, int error) {
    throw SerialError(call + " " + name + ": " + std::strerror(error));
}

// Takes a terminal for exclusive use: while it is held, every further open fails with EBUSY,
// except one with CAP_SYS_ADMIN (root). Keeps the line settings from before, and puts them back
// before it gives the flag back, which it does before the descriptor closes: the flag is the
// terminal's and outlives this descriptor while another one is open (a pseudo-terminal's other
// side). Noted for the signal handlers, which end the program without running this destructor.
class ExclusiveUse {
public:
    ExclusiveUse() = default;
    ~ExclusiveUse() {
        if (fd_ >= 0) {
            ::tcsetattr(fd_, TCSANOW, &saved_);
            ::ioctl(fd_, TIOCNXCL);
            // Only now: a signal in between does both once more, which is harmless.
            forgetExclusivePort(fd_);
        }
    }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

    // Before any change to the line, so that `saved_` are the settings the port came with.
    void take(int fd, const std::string& name) {
        if (::tcgetattr(fd, &saved_) != 0) {
            fail("tcgetattr", name, errno);
        }
        // Noted before the flag is set: an ending signal from here on gives it back, and giving
        // back a flag not yet set does no harm.
        noteExclusivePort(fd, saved_);
        if (::ioctl(fd, TIOCEXCL) != 0) {
            const int error = errno;
            forgetExclusivePort(fd);
            fail("ioctl(TIOCEXCL)", name, error);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
    termios saved_{};
};

// Another program that took the port for exclusive use still lets root open it; it holds the port
// all the same, and its line must not be touched.
void refuseExclusivePort(int fd, const std::string& name) {
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        fail("ioctl(TIOCGEXCL)", name, errno);
    }
    if (exclusive != 0) {
        throw SerialError("open " + name + ": in exclusive use by another program");
    }
}

// A program that takes no flock (a terminal program) may still keep a UUCP lock on the port.
void refuseLockedPort(const std::string& name) {
    const std::string device = std::filesystem::path(name).filename().string();
    for (const char* folder : {"/run/lock", "/var/lock"}) {
        if (const long pid = liveUucpLockHolder(folder, device); pid != 0) {
            throw SerialError("open " + name + ": in use by process " + std::to_string(pid) + " (" + folder + "/LCK.." +
                              device + ")");
        }
    }
}

// A line that is a process's controlling terminal (a getty's serial console, a shell's terminal,
// this program's own) or that the kernel writes its console to belongs to them. Found from the
// device number, before any open.
void refuseTerminalInUse(const std::string& name, const ControllingTerminals& terminals) {
    struct stat status{};
    if (::stat(name.c_str(), &status) != 0) {
        fail("stat", name, errno);
    }
    if (!S_ISCHR(status.st_mode)) {
        return;  // the open fails or the settings show it is no terminal
    }
    if (const long pid = terminals.holderOf(status.st_rdev); pid != 0) {
        throw SerialError("open " + name + ": the controlling terminal of process " + std::to_string(pid));
    }
    if (isKernelConsole(name, status.st_rdev)) {
        throw SerialError("open " + name + ": a console of the kernel");
    }
}

// Opened only when no live lock holds it: opening may already disturb the holder's line.
int openUnlocked(const std::string& name, const ControllingTerminals& terminals) {
    refuseLockedPort(name);
    refuseTerminalInUse(name, terminals);
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail("open", name, errno);
    }
    return fd;
}

// A pseudo-terminal or a bare UART driver has no modem-control lines; that is not a failure.
bool noModemLines(int error) { return error == ENOTTY || error == EINVAL; }

class PosixSerialPort;

// The ports of one opening that are still open; a port takes itself off when it closes.
using OpenedPorts = std::vector<PosixSerialPort*>;

class PosixSerialPort final : public SerialPort {
public:
    // `terminals` were looked up before this open; `opening` is the opening that lists this port.
    PosixSerialPort(const std::string& name, const ControllingTerminals& terminals,
                    std::weak_ptr<OpenedPorts> opening = {})
        : name_(name), fd_(openUnlocked(name, terminals)), opening_(std::move(opening)) {
        refuseExclusivePort(fd_.get(), name_);
        // Another program that holds the port keeps an exclusive lock on it, as this one does.
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            fail("flock", name_, errno);
        }
        struct stat status{};
        if (::fstat(fd_.get(), &status) != 0) {
            fail("fstat", name_, errno);
        }
        device_ = status.st_rdev;
        exclusive_.emplace();
        exclusive_->take(fd_.get(), name_);
        configureLine();
        // Blocking from here on: reads are paced by VMIN/VTIME, writes by poll.
        const int flags = ::fcntl(fd_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            fail("fcntl", name_, errno);
        }
        setModemLines(TIOCMBIS, TIOCM_DTR | TIOCM_RTS);
        ::tcflush(fd_.get(), TCIFLUSH);
    }

    ~PosixSerialPort() override {
        if (const auto opened = opening_.lock()) {
            std::erase(*opened, this);
        }
    }
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    // A process that had the line open before this port took it for exclusive use (or root) may
    // have made it its controlling terminal since the look-up before the open: the line is then
    // that process's, and goes back to it as it was.
    void giveBackIfTaken(const ControllingTerminals& terminals) {
        if (givenBack_.empty()) {
            if (const long pid = terminals.holderOf(device_); pid != 0) {
                exclusive_.reset();
                fd_.close();
                givenBack_ = "given back, the controlling terminal of process " + std::to_string(pid);
            }
        }
    }

    void setReadTimeout(std::chrono::milliseconds timeout) override {
        termios tio = attributes();
        tio.c_cc[VMIN] = 0;
        // VTIME counts tenths of a second, at most 25.5 seconds.
        const auto tenths = std::clamp<long long>((timeout.count() + 99) / 100, 0, 255);
        tio.c_cc[VTIME] = static_cast<cc_t>(tenths);
        apply(tio);
    }

    void setWriteTimeout(std::chrono::milliseconds timeout) override { writeTimeout_ = timeout; }

    void clearDtr() override { setModemLines(TIOCMBIC, TIOCM_DTR); }

    std::size_t waiting() override {
        if (!givenBack_.empty()) {
            return 0;
        }
        int count = 0;
        if (::ioctl(fd_.get(), FIONREAD, &count) != 0) {
            fail("ioctl(FIONREAD)", name_, errno);
        }
        return static_cast<std::size_t>(std::max(count, 0));
    }

    std::optional<std::uint8_t> readByte() override {
        if (!givenBack_.empty()) {
            return std::nullopt;
        }
        std::uint8_t byte = 0;
        for (;;) {
            const ssize_t n = ::read(fd_.get(), &byte, 1);
            if (n == 1) {
                return byte;
            }
            if (n == 0) {
                return std::nullopt;
            }
            if (errno != EINTR) {
                fail("read", name_, errno);
            }
        }
    }

    void write(std::span<const std::uint8_t> bytes) override {
        if (!givenBack_.empty()) {
            throw SerialError("write " + name_ + ": " + givenBack_);
        }
        const auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_.get(), POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("poll", name_, errno);
            }
            if (ready == 0) {
                throw SerialError("write " + name_ + ": write timeout");
            }
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
                throw SerialError("write " + name_ + ": device hung up");
            }
            // One byte per ready signal, so a blocking write never outlasts the time-out.
            const ssize_t n = ::write(fd_.get(), bytes.data() + sent, 1);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                fail("write", name_, errno);
            }
            sent += static_cast<std::size_t>(n);
        }
    }

private:
    termios attributes() const {
        termios tio{};
        if (::tcgetattr(fd_.get(), &tio) != 0) {
            fail("tcgetattr", name_, errno);
        }
        return tio;
    }

    void apply(const termios& tio) const {
        if (::tcsetattr(fd_.get(), TCSANOW, &tio) != 0) {
            fail("tcsetattr", name_, errno);
        }
    }

    void configureLine() const {
        termios tio = attributes();
        ::cfmakeraw(&tio);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (::cfsetispeed(&tio, B38400) != 0 || ::cfsetospeed(&tio, B38400) != 0) {
            fail("cfsetspeed", name_, errno);
        }
        apply(tio);
    }

    void setModemLines(unsigned long request, int lines) const {
        if (::ioctl(fd_.get(), request, &lines) != 0 && !noModemLines(errno)) {
            fail("ioctl(modem lines)", name_, errno);
        }
    }

    std::string name_;
    FileDescriptor fd_;
    std::optional<ExclusiveUse> exclusive_;  // after fd_: given back before it closes
    std::weak_ptr<OpenedPorts> opening_;
    dev_t device_ = 0;
    std::string givenBack_;  // why the line was given back; empty while it is held
    std::chrono::milliseconds writeTimeout_{1000};
};

// Natural order: runs of digits compare by value, so ttyUSB2 comes before ttyUSB10.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            std::string da = a.substr(i, ei - i);
            std::string db = b.substr(j, ej - j);
            da.erase(0, std::min(da.find_first_not_of('0'), da.size()));
            db.erase(0, std::min(db.find_first_not_of('0'), db.size()));
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

bool isSerialName(const std::string& name) {
    static constexpr const char* prefixes[] = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "rfcomm"};
    for (const char* prefix : prefixes) {
        const std::string p(prefix);
        if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 &&
            std::all_of(name.begin() + static_cast<long>(p.size()), name.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            return true;
        }
    }
    return false;
}

// The kernel registers ttyS0..ttyS31 whether or not a UART is fitted; sysfs type 0 means none.
bool hasNoUart(const std::filesystem::path& entry) {
    std::error_code ec;
    std::filesystem::path device = entry;
    if (std::filesystem::is_symlink(entry, ec)) {
        device = std::filesystem::canonical(entry, ec);
        if (ec) {
            return false;
        }
    }
    const std::string base = device.filename().string();
    if (base.rfind("ttyS", 0) != 0 || device.parent_path() != "/dev") {
        return false;
    }
    std::ifstream type("/sys/class/tty/" + base + "/type");
    int value = -1;
    return type >> value && value == 0;
}

}  // namespace

std::vector<std::string> listSerialPorts() {
    std::vector<std::string> names;
    // A folder that cannot be read is a failure of the listing, not a system without ports.
    std::error_code ec;
    for (std::filesystem::directory_iterator entry("/dev", ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        if (isSerialName(name) && !hasNoUart(entry->path())) {
            names.push_back(name);
        }
    }
    if (ec) {
        throw SerialError("list /dev: " + ec.message());
    }
    std::sort(names.begin(), names.end(), naturalLess);
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& name : names) {
        paths.push_back("/dev/" + name);
    }
    return paths;
}

std::unique_ptr<SerialPort> openSerialPort(const std::string& name) {
    return std::make_unique<PosixSerialPort>(name, ControllingTerminals::scan());
}

class PortOpening::State {
public:
    const ControllingTerminals terminals = ControllingTerminals::scan();
    const std::shared_ptr<OpenedPorts> opened = std::make_shared<OpenedPorts>();
};

PortOpening::PortOpening() : state_(std::make_unique<State>()) {}

PortOpening::~PortOpening() = default;

std::unique_ptr<SerialPort> PortOpening::open(const std::string& name) {
    auto port = std::make_unique<PosixSerialPort>(name, state_->terminals, state_->opened);
    state_->opened->push_back(port.get());
    return port;
}

void PortOpening::settle() {
    if (state_->opened->empty()) {
        return;
    }
    // Every port holds its flag now: from here on only root's opens still reach the lines.
    const ControllingTerminals now = ControllingTerminals::scan();
    for (PosixSerialPort* port : *state_->opened) {
        port->giveBackIfTaken(now);
    }
}
