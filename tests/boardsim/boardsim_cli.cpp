// Simulated e-boards for end-to-end tests that drive the real connector from another language.
//
//   boardsim_cli [--boards N] [--version I=HEX]... [--record I=TEXT]... [--silent I]...
//
//   --boards N       number of boards (default 1), numbered from 0
//   --version I=HEX  firmware version of board I, such as 010F (default 0210)
//   --record I=TEXT  text of information record 00 of board I (default zr44)
//   --silent I       board I answers nothing
//
// Output, one line per event, flushed at once:
//   board I PATH            at start, one per board: the pty slave that stands for board I
//   ready                   after the board lines
//   frame I L ok|bad [DATA] a command frame board I received: letter, check (and parity) good or
//                           not, then a blank and the data characters unless there are none
//   stray I HH              a byte that board I received outside any frame, in hex
//   ok                      the last command is done
//   error TEXT              the last command failed
//
// Commands on standard input, one per line:
//   fen I PLACEMENT         move board I to a FEN placement; once the board has been asked for its
//                           status it sends an unasked status frame, as a real board does
//   squares I SQUARES       the same with 64 square characters in board order (h1 first)
//   status I                send a status frame now, asked or not
//   raw I HEX               send bytes exactly as given, such as F6B0B0
//   reply I TEXT            send TEXT with its check digits, every character with odd parity
//   silent I 0|1            stop or resume answering
//   delay I L MS            answer command letter L after MS milliseconds
//   version I HEX           firmware version for the next "V"
//   record I TEXT           record 00 text for the next "I"
//   close I                 close board I's pty, as a board that is unplugged; later commands for
//                           board I fail
//   quit                    end (so does the end of input)
#include "boardsim/board_simulator.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::mutex outputMutex;

void emit(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << '\n' << std::flush;
}

std::string hexByte(std::uint8_t b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 0xF]};
}

boardsim::Bytes parseHex(const std::string& text) {
    if (text.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    boardsim::Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// "I=VALUE" of an option.
std::pair<std::size_t, std::string> indexed(const std::string& arg) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("expected I=VALUE: " + arg);
    return {std::stoul(arg.substr(0, eq)), arg.substr(eq + 1)};
}

std::vector<boardsim::BoardConfig> parseOptions(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t count = 1;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--boards") count = std::stoul(args[i + 1]);
    }
    std::vector<boardsim::BoardConfig> configs(count);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) throw std::invalid_argument("missing value for " + args[i]);
        const std::string& option = args[i];
        const std::string& value = args[++i];
        if (option == "--boards") continue;
        if (option == "--silent") {
            configs.at(std::stoul(value)).silent = true;
        } else if (option == "--version") {
            const auto [board, hex] = indexed(value);
            configs.at(board).version = std::stoi(hex, nullptr, 16);
        } else if (option == "--record") {
            const auto [board, text] = indexed(value);
            configs.at(board).records[0] = text;
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    return configs;
}

void watch(boardsim::BoardSimulator& board, std::size_t index) {
    board.setFrameListener([index](const boardsim::ReceivedFrame& f) {
        const std::string prefix = std::to_string(index) + " ";
        if (f.stray) {
            emit("stray " + prefix + hexByte(f.raw.front()));
        } else {
            const std::string line = "frame " + prefix + f.letter + (f.checkOk && f.parityOk ? " ok" : " bad");
            emit(f.data.empty() ? line : line + " " + f.data);
        }
    });
}

void execute(const std::string& line, std::vector<std::unique_ptr<boardsim::BoardSimulator>>& boards) {
    std::istringstream in(line);
    std::string verb;
    std::size_t index = 0;
    in >> verb >> index;
    if (!in) throw std::invalid_argument("expected: VERB BOARD ...");
    if (index >= boards.size()) throw std::invalid_argument("no board " + std::to_string(index));
    if (!boards[index]) throw std::invalid_argument("board " + std::to_string(index) + " is closed");
    boardsim::BoardSimulator& board = *boards[index];
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (verb == "close") {
        board.setFrameListener({});
        boards[index].reset();
    } else if (verb == "fen") {
        board.move(boardsim::squaresFromFen(rest));
    } else if (verb == "squares") {
        board.move(rest);
    } else if (verb == "status") {
        board.sendStatus();
    } else if (verb == "raw") {
        board.sendRaw(parseHex(rest));
    } else if (verb == "reply") {
        board.sendRaw(boardsim::encodeFrame(rest));
    } else if (verb == "silent") {
        board.setSilent(rest == "1");
    } else if (verb == "delay") {
        std::istringstream args(rest);
        char letter = 0;
        long ms = 0;
        if (!(args >> letter >> ms)) throw std::invalid_argument("expected: delay I LETTER MS");
        board.setAnswerDelay(letter, std::chrono::milliseconds(ms));
    } else if (verb == "version") {
        board.setVersion(std::stoi(rest, nullptr, 16));
    } else if (verb == "record") {
        board.setRecord(0, rest);
    } else {
        throw std::invalid_argument("unknown command " + verb);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::unique_ptr<boardsim::BoardSimulator>> boards;
    try {
        for (auto& config : parseOptions(argc, argv)) {
            boards.push_back(std::make_unique<boardsim::BoardSimulator>(std::move(config)));
        }
    } catch (const std::exception& e) {
        std::cerr << "boardsim_cli: " << e.what() << '\n';
        return 2;
    }
    for (std::size_t i = 0; i < boards.size(); ++i) {
        emit("board " + std::to_string(i) + " " + boards[i]->slavePath());
        watch(*boards[i], i);
    }
    emit("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.empty()) continue;
        try {
            execute(line, boards);
            emit("ok");
        } catch (const std::exception& e) {
            emit(std::string("error ") + e.what());
        }
    }
    for (auto& board : boards) {
        if (board) board->setFrameListener({});
    }
    return 0;
}
