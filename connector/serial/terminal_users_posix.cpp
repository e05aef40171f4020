#include "serial/terminal_users_posix.h"
#include "platform/file_descriptor_posix.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The start of a small file, read with one call; empty when it cannot be read (a process that has
// just ended takes its folder with it).
std::string head(const std::filesystem::path& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::string();
    }
    std::array<char, 1024> bytes{};
    const ssize_t n = ::read(fd.get(), bytes.data(), bytes.size());
    return n > 0 ? std::string(bytes.data(), static_cast<std::size_t>(n)) : std::string();
}

bool isProcessNumber(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Field 7 of a "stat" line, "pid (comm) state ppid pgrp session tty_nr ...". The command name may
// hold spaces and ")", so the fields are counted from the last ")".
bool controllingTerminalOf(const std::string& stat, long& ttyNr) {
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) {
        return false;
    }
    ++at;
    for (int field = 3; field <= 7; ++field) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        const std::size_t start = at;
        while (at < stat.size() && stat[at] != ' ') ++at;
        if (start == at) {
            return false;
        }
        if (field == 7) {
            char* end = nullptr;
            ttyNr = std::strtol(stat.c_str() + start, &end, 10);
            return end == stat.c_str() + at;
        }
    }
    return false;
}

// Only a session leader gives its session a controlling terminal, and the whole session loses it
// when the leader ends or gives it up, so a terminal in use is always its live leader's as well: the
// other processes need no costly "stat" read. A process whose leader is out of sight (another PID
// namespace gives 0) or that has just ended (-1) is read all the same.
bool mayBeATerminalsLeader(const std::string& name) {
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    const pid_t session = ::getsid(pid);
    return session <= 0 || session == pid;
}

// The kernel packs the device number of tty_nr as minor bits 31-20 and 7-0, major bits 19-8.
dev_t deviceOf(long ttyNr) {
    const auto value = static_cast<unsigned long>(ttyNr);
    const unsigned long major = (value >> 8) & 0xFFFu;
    const unsigned long minor = (value & 0xFFu) | ((value >> 12) & 0xFFF00u);
    return ::makedev(major, minor);
}

// A terminal's "dev" file in sysfs: "MAJOR:MINOR".
bool devFileNames(const std::filesystem::path& file, dev_t device) {
    std::istringstream text(head(file));
    unsigned long major = 0;
    unsigned long minor = 0;
    char colon = 0;
    return text >> major >> colon >> minor && colon == ':' && major == ::major(device) && minor == ::minor(device);
}

}  // namespace

ControllingTerminals ControllingTerminals::scan(const std::filesystem::path& proc) {
    ControllingTerminals terminals;
    // readdir rather than std::filesystem: /proc may list thousands of processes.
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(proc.c_str()), ::closedir);
    if (!folder) {
        return terminals;
    }
    std::string path = proc.string() + "/";
    const std::size_t base = path.size();
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (!isProcessNumber(name) || !mayBeATerminalsLeader(name)) {
            continue;
        }
        path.resize(base);
        path += name;
        path += "/stat";
        long ttyNr = 0;
        if (controllingTerminalOf(head(path), ttyNr) && ttyNr != 0) {
            terminals.holders_.emplace(deviceOf(ttyNr), std::strtol(name.c_str(), nullptr, 10));
        }
    }
    return terminals;
}

long ControllingTerminals::holderOf(dev_t device) const {
    const auto holder = holders_.find(device);
    return holder == holders_.end() ? 0 : holder->second;
}

bool isKernelConsole(const std::filesystem::path& port, dev_t device, const std::filesystem::path& active,
                     const std::filesystem::path& classes) {
    std::error_code ec;
    const std::string linked = std::filesystem::canonical(port, ec).filename().string();
    std::istringstream names(head(active));
    for (std::string name; names >> name;) {
        if (name == port.filename().string() || (!ec && name == linked) || devFileNames(classes / name / "dev", device)) {
            return true;
        }
    }
    return false;
}
