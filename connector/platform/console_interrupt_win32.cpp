#include "platform/console_interrupt.h"

#include <string_view>

#include <windows.h>

namespace {

// CR LF, as every other line of the program ends: WriteFile writes the bytes as they are.
constexpr std::string_view kInterrupted = "Interrupted from the console (Ctrl+C)\r\n";
constexpr std::string_view kBroken = "Interrupted from the console (Ctrl+Break)\r\n";

// Windows calls this on a thread of its own while the main thread may be anywhere, even inside
// the C runtime holding a lock: so no stdio here, and an end that runs no clean-up of any kind.
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;  // closing the console or logging off: the system's own handling
    }
    const std::string_view line = event == CTRL_C_EVENT ? kInterrupted : kBroken;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), 1);
    return TRUE;
}

}  // namespace

void endOnConsoleInterrupt() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }
