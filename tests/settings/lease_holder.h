#pragma once

#include <sys/types.h>

#include <filesystem>

// Another program's lease on a file, as a file server takes one: a child process holds a read or a write lease and
// gives it up a second after the system tells it that someone opens the file, as a holder that first writes back
// what it cached does.
class LeaseHolder {
public:
    enum class Kind { Read, Write };

    // Check held(): a file system without leases refuses one.
    LeaseHolder(const std::filesystem::path& file, Kind kind);
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;
    ~LeaseHolder();

    bool held() const { return held_; }
    // Ends the holder; true when the system had told it to give up its lease, so that an open did wait for it.
    bool wasBroken();

private:
    pid_t child_ = -1;
    bool held_ = false;
};
