#include "board/board_handler.h"
#include "board/console_hex.h"
#include "common/console.h"

#include <algorithm>

namespace asio = boost::asio;

namespace {

constexpr int kInformationFirmware = 0x200;  // from here on the model code comes from record 00
constexpr int kRmFirmware = 0x110;

}  // namespace

asio::awaitable<void> BoardHandler::versionReply() {
    RxVersion = 0;
    for (std::size_t i = 1; i <= 4; ++i) {
        RxVersion = RxVersion * 16 + HexValue(RxBuffer[i]);
    }
    say("Version " + consoleHex(RxVersion));
    if (RxVersion >= kInformationFirmware) {
        // The "i" reply names the model and completes the identification.
        CommsTxCmd('I', "00");
        co_return;
    }
    Hardware = RxVersion < kRmFirmware ? "QD" : "RM";
    co_await identify();
}

asio::awaitable<void> BoardHandler::informationReply() {
    const int record = HexStr(std::string_view(&RxBuffer[1], 2));
    if (record == 0) {
        // The text runs from position 3 up to the terminator at RxPtr - 3.
        const int end = std::max(3, RxPtr - 3);
        Hardware.assign(&RxBuffer[3], &RxBuffer[static_cast<std::size_t>(end)]);
    }
    co_await identify();
}

asio::awaitable<void> BoardHandler::identify() {
    serialNumber = host + "-" + Hardware + "-" + port;
    say("Board = " + serialNumber);
    co_await updateEeprom();
    CommsTxCmd('S', "");
}
