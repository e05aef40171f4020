/*
 * Starts a command through /bin/sh and the private /dev script, passing each link as NAME=TARGET
 * before a "--" with the command after it. It gathers what the command writes to standard output
 * until that output closes or a deadline passes. Output travels through a close-on-exec pipe whose
 * write end becomes the child's standard output. The pipe and the spawn file actions are released
 * by their destructors on every path, including a failed spawn.
 */
#include "boardsim/private_dev.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace boardsim {

namespace {

// A normal exit gives its code and a death by signal gives 128 plus the signal, so SIGKILL gives
// 137; any other status gives -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeRead() { closeFd(fds_[0]); }
    void closeWrite() { closeFd(fds_[1]); }

private:
    // Setting the descriptor to -1 means a second close, whether by hand or from the destructor,
    // does nothing.
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string privateDevScript() { return BOARDSIM_PRIVATE_DEV_SCRIPT; }

std::string listPortsTool() { return BOARDSIM_LIST_PORTS_TOOL; }

std::string openPortTool() { return BOARDSIM_OPEN_PORT_TOOL; }

std::string boardsimCli() { return BOARDSIM_CLI; }

bool privateDevAvailable() {
    // The static local runs the probe at most once per process. A non-root process gets false
    // without spawning anything; otherwise the answer is whether a bare "true" exits with 0 inside
    // a private /dev with no links.
    static const bool available = [] {
        if (::geteuid() != 0) return false;
        const ProcessResult probe = runInPrivateDev({}, {"true"}, std::chrono::seconds(10));
        return probe.exitStatus == 0;
    }();
    return available;
}

ProcessResult runInPrivateDev(const DevLinks& links, const std::vector<std::string>& command,
                              std::chrono::milliseconds timeout) {
    std::vector<std::string> args{"/bin/sh", privateDevScript()};
    for (const auto& [name, target] : links) args.push_back(name + "=" + target);
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    // These pointers point into the strings of args, so args must outlive the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Pipe out;
    SpawnActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), out.writeEnd(), STDOUT_FILENO);
    pid_t pid = 0;
    if (const int error = ::posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ); error != 0) {
        throw std::system_error(error, std::generic_category(), "posix_spawn");
    }
    // The parent must drop its copy of the write end, or read would never see end of file once the
    // child closes its output.
    out.closeWrite();

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On timeout only the spawned shell gets SIGKILL; the loop stops reading at once, and
        // waitpid then collects the shell.
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out.readEnd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that times out with nothing ready goes round the loop again, and the next pass
        // sees no time left and kills.
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out.readEnd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means every writer has closed standard output; a read error other than EINTR also
        // ends the loop.
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = decodeStatus(status);
    return result;
}

}  // namespace boardsim
