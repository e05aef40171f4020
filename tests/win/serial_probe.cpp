// Drives the serial-port layer from commands on standard input, one per line, so that a test on
// the Linux side can hold the other end of the line (a pseudo-terminal mapped as a COM port):
//   list                 the ports the enumeration gives, one "port NAME" line each, then "end"
//   open NAME            opens the port as the board link does; "ok" or "error TEXT"
//   board NAME           constructs a BoardHandler on NAME; its own console line, then "connected 0|1"
//   read                 one byte: "byte XX", or "none MS" with the milliseconds the read took
//   readn N              N bytes as hex text, or "short HEX" when a read gave nothing
//   waiting              "waiting N"
//   write HEX            writes the bytes; "ok" or "error TEXT"
//   fill N               writes N bytes of 0x55 at once; "ok MS" or "error MS TEXT"
//   cleardtr, readtimeout MS, writetimeout MS: "ok" or "error TEXT"
#include "board/board_handler.h"
#include "common/console.h"
#include "serial/serial_port.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class Probe {
public:
    void run(const std::string& command, std::istringstream& args) {
        try {
            dispatch(command, args);
        } catch (const std::exception& error) {
            say(std::string("error ") + error.what());
        }
    }

private:
    void dispatch(const std::string& command, std::istringstream& args) {
        if (command == "list") {
            for (const auto& name : listSerialPorts()) {
                say("port " + name);
            }
            say("end");
        } else if (command == "open") {
            std::string name;
            args >> name;
            port_.reset();
            port_ = openSerialPort(name);
            port_->setReadTimeout(std::chrono::seconds(1));
            port_->setWriteTimeout(std::chrono::seconds(1));
            say("ok");
        } else if (command == "board") {
            std::string name;
            args >> name;
            const BoardHandler board(name);
            say(std::string("connected ") + (board.connected ? "1" : "0"));
        } else if (command == "read") {
            const auto start = std::chrono::steady_clock::now();
            const auto byte = open().readByte();
            say(byte ? "byte " + hex({*byte}) : "none " + std::to_string(millisecondsSince(start)));
        } else if (command == "readn") {
            std::size_t count = 0;
            args >> count;
            std::vector<std::uint8_t> bytes;
            while (bytes.size() < count) {
                const auto byte = open().readByte();
                if (!byte) {
                    say("short " + hex(bytes));
                    return;
                }
                bytes.push_back(*byte);
            }
            say(hex(bytes));
        } else if (command == "waiting") {
            say("waiting " + std::to_string(open().waiting()));
        } else if (command == "write") {
            std::string text;
            args >> text;
            open().write(bytesOf(text));
            say("ok");
        } else if (command == "fill") {
            std::size_t count = 0;
            args >> count;
            const std::vector<std::uint8_t> bytes(count, 0x55);
            const auto start = std::chrono::steady_clock::now();
            try {
                open().write(bytes);
                say("ok " + std::to_string(millisecondsSince(start)));
            } catch (const std::exception& error) {
                say("error " + std::to_string(millisecondsSince(start)) + " " + error.what());
            }
        } else if (command == "cleardtr") {
            open().clearDtr();
            say("ok");
        } else if (command == "readtimeout" || command == "writetimeout") {
            long long ms = 0;
            args >> ms;
            if (command == "readtimeout") {
                open().setReadTimeout(std::chrono::milliseconds(ms));
            } else {
                open().setWriteTimeout(std::chrono::milliseconds(ms));
            }
            say("ok");
        } else if (command == "close") {
            port_.reset();
            say("ok");
        } else {
            say("error unknown command " + command);
        }
    }

    SerialPort& open() {
        if (!port_) {
            throw std::runtime_error("no port open");
        }
        return *port_;
    }

    std::unique_ptr<SerialPort> port_;
};

}  // namespace

int main() {
    Probe probe;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream args(line);
        std::string command;
        args >> command;
        probe.run(command, args);
    }
    return 0;
}
