#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The real connector, run through the private-/dev runner with one link per simulated board
// (ttyUSB0, ttyUSB1, ...), in a fresh working folder with the default options. Its console is
// read all along, so that its writes never block. The destructor ends it (SIGTERM, then SIGKILL).
class ConnectorProcess {
public:
    ConnectorProcess(const std::string& connector, const std::string& runner, const std::vector<std::string>& boards,
                     const std::string& hostName);
    ~ConnectorProcess();
    ConnectorProcess(const ConnectorProcess&) = delete;
    ConnectorProcess& operator=(const ConnectorProcess&) = delete;

    // Waits for the end of discovery and for the listening socket; throws when the connector
    // ended or the time ran out.
    void waitServing(unsigned short port, std::chrono::seconds timeout);

    // The runner execs the connector in its own process, so this is the connector's pid.
    pid_t pid() const { return pid_; }
    std::vector<std::string> lines() const;

private:
    void collect(int fd);
    bool running() const;

    std::string folder_;
    pid_t pid_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::thread reader_;
};

// Resident memory and processor time of a process, from /proc.
struct ProcessFigures {
    long rssKb = 0;         // VmRSS
    long peakKb = 0;        // VmHWM
    double cpuSeconds = 0;  // user plus system time
};
ProcessFigures processFigures(pid_t pid);

// Moves this process into a network namespace of its own with only loopback up, so that the
// connector's fixed port is ours alone and nothing leaves the machine. Needs root.
void enterOwnNetwork();

// Raises the open-file limit (inherited by the connector) to its hard maximum.
void raiseFileLimit();
