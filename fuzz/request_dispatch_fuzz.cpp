// One connection's request handling under arbitrary client messages: consumer_handler on an
// in-memory connection, against a board list of two identified boards and one still unidentified.
// The input holds the messages, separated by NUL bytes; a message that starts with byte 0x01 is
// a binary message of the bytes after it.

#include "board/board_handler.h"
#include "board/board_list_message.h"
#include "board/connector_state.h"
#include "common/utf8_text.h"
#include "fakes/expected_messages.h"
#include "fakes/fake_ws_connection.h"
#include "fuzz_failure.h"
#include "quiet_console.h"
#include "service/connection_ctx.h"
#include "service/request_dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace asio = boost::asio;

namespace {

// A port with nothing to say: the dispatcher never touches it, the boards only need to be open.
class IdlePort final : public SerialPort {
public:
    void setReadTimeout(std::chrono::milliseconds) override {}
    void setWriteTimeout(std::chrono::milliseconds) override {}
    void clearDtr() override {}
    std::size_t waiting() override { return 0; }
    std::optional<std::uint8_t> readByte() override { return std::nullopt; }
    void write(std::span<const std::uint8_t>) override {}
};

std::shared_ptr<BoardHandler> makeBoard(const std::string& port, const std::string& model) {
    auto board = std::make_shared<BoardHandler>(port, [](const std::string&) { return std::make_unique<IdlePort>(); });
    board->Hardware = model;
    board->serialNumber = model.empty() ? "" : "fuzz-" + model + "-" + port;
    return board;
}

void setUpBoards() {
    QuietConsole quiet;  // "Port ... connected"
    bl = {makeBoard("ttyUSB0", "zr44"), makeBoard("ttyUSB1", "RM"), makeBoard("ttyUSB2", "")};
    // Distinct positions, so one board's update cannot pass for another's.
    bl[0]->RxBoard[0] = 4;
    bl[1]->RxBoard[63] = 12;
}

void resetBoards() {
    for (const auto& board : bl) {
        board->Leds.fill(0);
        board->LedsChanged = false;
        board->listed = false;
    }
}

// The texts a reply may be: pong, identification, the board list, a board's update.
std::set<std::string> protocolMessages() {
    std::set<std::string> texts{
        kPong,
        kIdentification,
        makeBoardListMessage(),
    };
    for (const auto& board : bl) {
        texts.insert(board->getBoardUpdate());
    }
    return texts;
}

void deliverMessages(FakeWsConnection& connection, std::string_view input) {
    for (;;) {
        const auto end = input.find('\0');
        std::string_view message = input.substr(0, end);
        const bool binary = message.starts_with('\x01');
        if (binary) {
            message.remove_prefix(1);
        }
        connection.deliver(std::string(message), binary);
        if (end == std::string_view::npos) {
            break;
        }
        input.remove_prefix(end + 1);
    }
    connection.closeNormally();
}

bool isHexByteText(const std::string& text) {
    return text.size() == 2 && std::all_of(text.begin(), text.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

void checkLeds() {
    for (const auto& board : bl) {
        for (const std::int64_t value : board->Leds) {
            if (value < 0 || !isHexByteText(HexByte(value))) {
                propertyFailed("LED value " + std::to_string(value) + " gives " + HexByte(value));
            }
        }
    }
}

// Whatever the client sent, the console gets lines a terminal shows as text and of bounded length:
// the fixed words, an error text and the client's text cut, with its escapes and its length.
void checkConsole(const std::string& output) {
    constexpr std::size_t kLongestLine = 2 * (kMaxEchoedCharacters * sizeof("<U+001B>") + 100);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > kLongestLine) {
            propertyFailed("console line of " + std::to_string(line.size()) + " bytes");
        }
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            const bool c1 = c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F;
            const bool separator = line.compare(i, 3, "\xE2\x80\xA8") == 0 || line.compare(i, 3, "\xE2\x80\xA9") == 0;
            if (c < 0x20 || c == 0x7F || c1 || separator) {
                propertyFailed("control character in console line: " + line.substr(0, 200));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (bl.empty()) {
        setUpBoards();
    }
    resetBoards();
    std::ostringstream console;
    std::streambuf* const previous = std::cout.rdbuf(console.rdbuf());
    asio::io_context io;
    auto connection = std::make_shared<FakeWsConnection>(io.get_executor());
    auto ctx = std::make_shared<ConnectionCtx>(
        [connection](std::shared_ptr<const std::string> text) { return connection->send(std::move(text)); });
    deliverMessages(*connection, std::string_view(reinterpret_cast<const char*>(data), size));

    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, consumer_handler(connection, ctx), [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    io.run();
    std::cout.rdbuf(previous);
    checkConsole(console.str());
    if (!done) {
        propertyFailed("the request task still waits after the client closed");
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            propertyFailed(std::string("the request task failed: ") + error.what());
        }
    }
    const std::set<std::string> allowed = protocolMessages();
    for (const std::string& reply : connection->sent()) {
        if (!allowed.contains(reply)) {
            propertyFailed("reply that is no protocol message: " + reply);
        }
    }
    checkLeds();
    return 0;
}
