#include "board/board_handler.h"
#include "board/connector_state.h"
#include "board/console_hex.h"
#include "common/console.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace asio = boost::asio;

namespace {

constexpr int kTries = 3;
constexpr int kPollsPerTry = 100;
constexpr auto kPollPause = std::chrono::milliseconds(10);

constexpr int kPanelAddr = 0;
constexpr int kSlidingAddr = 2;
constexpr int kBrightnessAddr = 4;
constexpr int kPanelBits = 0xE0;

int optionValue(const char* name) {
    // The options check left only whole numbers in range here, or true and false for 1 and 0,
    // from which nlohmann reads no number.
    const auto& value = options.at(name);
    return value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<int>();
}

}  // namespace

asio::awaitable<bool> BoardHandler::eepromExchange(char letter, std::string data, int addr, std::string_view what) {
    // The frame that identified the board is still being handled: drop it from the receive state
    // so that the answer can open a frame of its own ("r" opens one only between frames).
    RxState = 0;
    RxPtr = 0;
    RxAddr = -1;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int tries = kTries; tries > 0; --tries) {
        CommsTxCmd(letter, data);
        for (int timeout = kPollsPerTry; RxAddr != addr && timeout > 0; --timeout) {
            co_await CommsHandler();
            // The pause lets the other boards and the connections run.
            pause.expires_after(kPollPause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        if (RxAddr == addr) {
            co_return true;
        }
    }
    say(std::string(what) + std::to_string(addr) + " timeout");
    co_return false;
}

asio::awaitable<bool> BoardHandler::getEeprom(int addr) {
    co_return co_await eepromExchange('R', HexByte(addr), addr, "Reading eeprom ");
}

asio::awaitable<bool> BoardHandler::setEeprom(int addr, int value) {
    co_return co_await eepromExchange('W', HexByte(addr) + HexByte(value), addr, "Setting eeprom ");
}

asio::awaitable<void> BoardHandler::updateEeprom() {
    sliding = {"Every scan", "Disabled", "Timed", "Any change", "2 scans", "3 scans", "4 scans", "5 scans"};
    for (int addr = 0; addr <= 4; ++addr) {
        // An unanswered read leaves the earlier value in RxEeprom; the comparisons below use it.
        co_await getEeprom(addr);
    }

    const int Sliding = optionValue("Sliding");
    const int wantedSliding = Sliding + 2;
    if (RxEeprom[kSlidingAddr] != wantedSliding) {
        say("Setting sliding to " + std::to_string(Sliding));
        if (!co_await setEeprom(kSlidingAddr, wantedSliding)) {
            co_return;
        }
    }
    const int slidingMode = RxEeprom[kSlidingAddr];
    // A board may report a mode that has no name; its number says what it holds.
    const bool named = slidingMode >= 0 && slidingMode < static_cast<int>(sliding.size());
    say("Sliding set to " + (named ? sliding[static_cast<std::size_t>(slidingMode)] : std::to_string(slidingMode)));

    const int Brightness = optionValue("Brightness");
    if (RxEeprom[kBrightnessAddr] != Brightness) {
        say("Setting brightness to " + std::to_string(Brightness));
        if (!co_await setEeprom(kBrightnessAddr, Brightness)) {
            co_return;
        }
    }
    say("Brightness set to " + std::to_string(RxEeprom[kBrightnessAddr]));

    say("EEPROM[0] = " + consoleHex(RxEeprom[kPanelAddr]));
    const int panelMask =
        optionValue("FrontPanel") == 0 ? (RxEeprom[kPanelAddr] | kPanelBits) : (RxEeprom[kPanelAddr] & 0x1F);
    if (Hardware != "zr44") {
        co_return;
    }
    const bool disabled = (panelMask & kPanelBits) != 0;
    if (RxEeprom[kPanelAddr] != panelMask) {
        say(disabled ? "Setting Front LED panel to Disabled" : "Setting Front LED panel to Enabled");
        if (!co_await setEeprom(kPanelAddr, panelMask)) {
            co_return;
        }
    }
    say(disabled ? "Front LED panel Disabled" : "Front LED panel Enabled");
}
