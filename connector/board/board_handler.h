#pragma once

#include "common/task.h"
#include "serial/serial_port.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Hex text of the serial protocol (hex_text.cpp).
int HexValue(char C);
std::int64_t HexStr(std::string_view S);
std::string HexByte(std::int64_t C);

// One e-board on one serial port: the port, the link's send and receive state, the board's
// identity, position, LEDs and stored settings, and its task. Its operations are defined in the
// files of their concern: framing.cpp, receive.cpp (receive state machine),
// reply_handling.cpp, identification.cpp, position_text.cpp, stored_settings.cpp, main_loop.cpp.
class BoardHandler {
public:
    using PortOpener = std::function<std::unique_ptr<SerialPort>(const std::string&)>;

    // Opens the port with the system's serial-port layer.
    explicit BoardHandler(std::string p);
    // Opens the port with `open` (tests hand in a fake).
    BoardHandler(std::string p, const PortOpener& open);

    BoardHandler(const BoardHandler&) = delete;
    BoardHandler& operator=(const BoardHandler&) = delete;

    // Send side and one received byte; none of these suspends.
    void CommsTxByte(char B);
    void CommsTxHex(std::int64_t C);
    void CommsTxCmd(char C, std::string_view Data);
    int CommsRxChar();

    // Feeds the bytes waiting on the port into the receive state machine.
    boost::asio::awaitable<void> CommsHandler();
    // Checks a complete reply frame in RxBuffer and acts on its letter.
    boost::asio::awaitable<void> BufferHandler();

    // Actions for the "v" and "i" replies, run by BufferHandler for a frame that passed its check.
    boost::asio::awaitable<void> versionReply();
    boost::asio::awaitable<void> informationReply();

    std::string getFEN() const;
    std::string getBoardUpdate() const;

    boost::asio::awaitable<bool> getEeprom(int addr);
    boost::asio::awaitable<bool> setEeprom(int addr, int value);
    boost::asio::awaitable<void> updateEeprom();

    // The body of the board's task: never returns; ends by an error or a cancellation.
    boost::asio::awaitable<void> main();

    std::string port;
    std::string host;
    std::unique_ptr<SerialPort> ser;
    bool connected = false;
    std::string Pieces = ".PNBRQKpnbrqk?";
    int RxState = 0;
    std::array<int, 64> RxBoard{};
    std::array<std::int64_t, 81> Leds{};
    bool LedsChanged = false;
    std::string Hardware;
    int RxCheck = 0;
    int txParity = 0;
    int RxParity = 0;
    std::array<char, 128> RxBuffer{};
    std::array<int, 16> RxEeprom{};
    int RxCount = 0;
    int RxPtr = 0;
    int RxAddr = -1;
    int RxVersion = 65535;
    int Initial = 0;
    bool Changed = false;
    std::string serialNumber;
    bool listed = false;
    TaskHandle Task;
    std::vector<std::string> sliding;

private:
    // The identification steps that follow a "v" below 0x200 and every "i".
    boost::asio::awaitable<void> identify();
    // One stored-setting exchange shared by getEeprom and setEeprom.
    boost::asio::awaitable<bool> eepromExchange(char letter, std::string data, int addr, std::string_view what);
};

// The host part of a serial number: COMPUTERNAME, else HOSTNAME, else empty.
std::string hostName();
