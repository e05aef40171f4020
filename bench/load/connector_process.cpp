/*
 * Runs the connector through a shell runner in a child process and reads the child's standard
 * output on a reader thread, which splits it into lines kept under `mutex_` and signals `changed_`
 * after each chunk and at end of file. `waitServing` waits on that condition for the discovery
 * line, then polls the kernel's TCP table until the port listens. The destructor ends the child,
 * joins the reader and deletes the working folder. Free functions read a process's memory and CPU
 * time from /proc, move this process into its own network namespace and raise its open-file limit.
 */
#include "load/connector_process.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::runtime_error systemError(const std::string& call) {
    return std::runtime_error(call + ": " + std::strerror(errno));
}

std::string makeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qc-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw systemError("mkdtemp");
    }
    // The child changes into this folder before exec, so this file sits in the connector's working
    // folder.
    std::ofstream(pattern + "/Options.json") << R"({"Sliding":3,"FrontPanel":1,"Brightness":3})";
    return pattern;
}

// Whether a socket of this network namespace listens on 127.0.0.1:port.
bool listening(unsigned short port) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string row;
    // Skips the heading row.
    std::getline(table, row);
    while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State "0A" is TCP LISTEN; a connected socket on the same port does not count.
        if (local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

}  // namespace

ConnectorProcess::ConnectorProcess(const std::string& connector, const std::string& runner,
                                   const std::vector<std::string>& boards, const std::string& hostName)
    : folder_(makeFolder()) {
    // The runner gets one "ttyUSBi=path" pair per board, then "--" and the connector; `argv`
    // points into `args`, which the child still holds at execv.
    std::vector<std::string> args{"sh", runner};
    for (std::size_t i = 0; i < boards.size(); ++i) {
        args.push_back("ttyUSB" + std::to_string(i) + "=" + boards[i]);
    }
    args.push_back("--");
    args.push_back(connector);
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps the read end out of the exec'd program; dup2 makes a stdout copy without
    // that flag, so only the write end reaches it.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw systemError("pipe2");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw systemError("fork");
    }
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // 126 and 127 follow the shell's codes for "cannot run" and "not found".
        if (::chdir(folder_.c_str()) != 0) {
            ::_exit(126);
        }
        ::setenv("HOSTNAME", hostName.c_str(), 1);
        ::setenv("COMPUTERNAME", "", 1);
        ::execv("/bin/sh", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The reader sees end of file only when every write end is closed, which is why the parent
    // closes its copy first.
    reader_ = std::thread([this, fd = out[0]] { collect(fd); });
}

ConnectorProcess::~ConnectorProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Up to 100 polls 50 ms apart, about 5 s, before SIGKILL.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    reader_.join();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void ConnectorProcess::collect(int fd) {
    std::string pending;
    char chunk[4096];
    for (;;) {
        // EINTR is retried; 0 (end of file) or another error ends the loop.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        // Only complete lines are moved to `lines_`; the rest waits in `pending` for the next
        // chunk, and a last line without a newline is never added.
        std::lock_guard lock(mutex_);
        while ((end = pending.find('\n')) != std::string::npos) {
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::vector<std::string> ConnectorProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool ConnectorProcess::running() const {
    std::lock_guard lock(mutex_);
    return !ended_;
}

void ConnectorProcess::waitServing(unsigned short port, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock lock(mutex_);
        // The predicate also returns on `ended_`, so a connector that exits before discovery
        // throws at once instead of waiting out the timeout.
        const bool found = changed_.wait_until(lock, deadline, [this] {
            for (const auto& line : lines_) {
                if (line.ends_with(" board(s) found")) {
                    return true;
                }
            }
            return ended_;
        });
        if (!found || ended_) {
            throw std::runtime_error("the connector did not finish discovery");
        }
    }
    // Polls every 20 ms against the same deadline as the wait above.
    while (!listening(port)) {
        if (!running() || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the connector is not listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ProcessFigures processFigures(pid_t pid) {
    ProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    while (status >> name) {
        if (name == "VmRSS:") {
            status >> figures.rssKb;
        } else if (name == "VmHWM:") {
            status >> figures.peakKb;
        }
        status.ignore(1 << 20, '\n');
    }
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks: state is field 3, utime 14, stime 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    figures.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return figures;
}

void enterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        throw systemError("unshare(CLONE_NEWNET) (needs root)");
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw systemError("socket");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the flags of "lo", adds IFF_UP and writes them back; a new namespace starts with
    // loopback down.
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    if (!up) {
        throw systemError("bringing up lo");
    }
}

void raiseFileLimit() {
    rlimit limit{};
    // A failure to read or set the limit is ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}
