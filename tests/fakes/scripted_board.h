#pragma once

#include "fakes/fake_serial_port.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A board behind the fake serial port that answers each command frame the moment its last byte is
// written, so the answer is waiting before the next poll of the receive state machine. It answers
// "V", "I", "R", "W" and (when asked to) "S" as a board does; single commands can be left
// unanswered or answered with other bytes.
class ScriptedBoard {
public:
    // Returns the bytes to queue instead of the normal answer (empty: no answer), or nothing for
    // the normal answer. `command` is the frame's text without its check digits, such as "R02".
    using Override = std::function<std::optional<std::vector<std::uint8_t>>(const std::string& command)>;

    explicit ScriptedBoard(std::shared_ptr<FakeSerialState> state) : state_(std::move(state)) {
        state_->onWrite = [this](FakeSerialState& port) { onBytes(port.writes.back()); };
    }
    ~ScriptedBoard() { state_->onWrite = nullptr; }
    ScriptedBoard(const ScriptedBoard&) = delete;
    ScriptedBoard& operator=(const ScriptedBoard&) = delete;

    int version = 0x010F;
    std::map<int, std::string> records{{0, "zr44"}};
    std::array<int, 16> settings{0x00, 0x00, 5, 0x00, 3};  // what the default options want
    bool answerStatus = false;                             // an "S" answer would sit behind the frame under test
    std::map<std::string, int> unansweredArrivals;         // per command text: arrivals to leave unanswered
    std::map<char, bool> answers;                          // per letter: false leaves it unanswered
    Override override;

    // Every command frame received, as text without the check digits, in order.
    std::vector<std::string> commands;
    // Commands of one letter, in order.
    std::vector<std::string> commandsOf(char letter) const {
        std::vector<std::string> found;
        for (const auto& c : commands) {
            if (c.front() == letter) {
                found.push_back(c);
            }
        }
        return found;
    }

private:
    static std::size_t frameLength(char letter) {
        switch (letter) {
            case 'I':
            case 'R':
                return 5;
            case 'W':
                return 7;
            case 'L':
                return 167;
            default:
                return 3;
        }
    }

    static int hexPair(const std::string& text, std::size_t at) { return std::stoi(text.substr(at, 2), nullptr, 16); }

    static std::string hex2(int value) {
        static const char digits[] = "0123456789ABCDEF";
        return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
    }

    void onBytes(const std::vector<std::uint8_t>& bytes) {
        for (const std::uint8_t byte : bytes) {
            pending_ += static_cast<char>(byte & 0x7F);
            if (pending_.size() == frameLength(pending_.front())) {
                const std::string command = pending_.substr(0, pending_.size() - 2);
                pending_.clear();
                commands.push_back(command);
                answer(command);
            }
        }
    }

    void answer(const std::string& command) {
        const char letter = command.front();
        if (letter == 'W') {
            settings[static_cast<std::size_t>(hexPair(command, 1))] = hexPair(command, 3);
        }
        if (override) {
            if (auto bytes = override(command)) {
                state_->receive(*bytes);
                return;
            }
        }
        if (auto found = answers.find(letter); found != answers.end() && !found->second) {
            return;
        }
        if (auto left = unansweredArrivals.find(command); left != unansweredArrivals.end() && left->second > 0) {
            --left->second;
            return;
        }
        if (const auto text = normalAnswer(command)) {
            state_->receive(boardFrame(*text));
        }
    }

    std::optional<std::string> normalAnswer(const std::string& command) const {
        switch (command.front()) {
            case 'V':
                return "v" + hex2(version >> 8) + hex2(version & 0xFF);
            case 'I': {
                const auto record = records.find(hexPair(command, 1));
                if (record == records.end()) {
                    return std::nullopt;
                }
                return "i" + command.substr(1, 2) + record->second + "\r";
            }
            case 'R':
            case 'W': {
                const int addr = hexPair(command, 1);
                return std::string(1, static_cast<char>(command.front() + ('a' - 'A'))) + hex2(addr) +
                       hex2(settings[static_cast<std::size_t>(addr)]);
            }
            case 'S':
                if (answerStatus) {
                    return "s" + std::string(64, '.');
                }
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }

    std::shared_ptr<FakeSerialState> state_;
    std::string pending_;
};
