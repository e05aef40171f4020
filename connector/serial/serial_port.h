#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The serial-port layer: the few operations the board link needs, with one backend per platform
// (serial_posix.cpp, serial_win32.cpp) chosen by the build. Nothing outside this folder knows
// which platform it runs on.

// An OS call failed. The text names the call and carries the OS message.
class SerialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // A read of one byte gives nothing when no byte arrives within this time.
    virtual void setReadTimeout(std::chrono::milliseconds timeout) = 0;
    // A write that cannot complete within this time fails with SerialError.
    virtual void setWriteTimeout(std::chrono::milliseconds timeout) = 0;
    // Drops DTR; RTS stays asserted. A line without modem-control lines has nothing to drop.
    virtual void clearDtr() = 0;
    // Number of received bytes waiting in the driver.
    virtual std::size_t waiting() = 0;
    // One byte, or nothing when the read time-out passed.
    virtual std::optional<std::uint8_t> readByte() = 0;
    // Writes all bytes or throws SerialError (time-out included).
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
};

// The serial ports present, by device name, in the system's order.
std::vector<std::string> listSerialPorts();

// Opens `name` at 38400 baud, 8 data bits, no parity, 1 stop bit, no flow control, with DTR and
// RTS asserted. Throws SerialError when the port cannot be opened or configured.
std::unique_ptr<SerialPort> openSerialPort(const std::string& name);

// Opens the ports of one discovery. What must be asked of the whole system about every port (on
// Linux, which lines are other processes' terminals) is asked once before the first open, not
// once per port, and once more by settle() after the last open, before anything is written.
class PortOpening {
public:
    PortOpening();
    ~PortOpening();
    PortOpening(const PortOpening&) = delete;
    PortOpening& operator=(const PortOpening&) = delete;

    // As openSerialPort.
    std::unique_ptr<SerialPort> open(const std::string& name);

    // Gives back every port opened here whose line another program has taken since it was looked
    // at: its settings are put back and it is closed. Such a port then reads nothing and fails
    // every write. Call it once all ports are open, before any is written to.
    void settle();

private:
    class State;
    std::unique_ptr<State> state_;
};
