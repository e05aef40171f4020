#include "platform/console_interrupt.h"

#include "platform/ending_steps.h"

#include <string_view>

#include <windows.h>

namespace {

// CR LF, as every other line of the program ends: WriteFile writes the bytes as they are.
constexpr std::string_view kInterrupted = "Interrupted from the console (Ctrl+C)\r\n";
constexpr std::string_view kBroken = "Interrupted from the console (Ctrl+Break)\r\n";

// Far more than a console that takes lines needs for one.
constexpr DWORD kLineBoundMs = 100;

DWORD WINAPI writeLine(void* line) {
    const auto* text = static_cast<const std::string_view*>(line);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text->data(), static_cast<DWORD>(text->size()), &written, nullptr);
    return 0;
}

// Windows calls this on a thread of its own while the main thread may be anywhere, even inside
// the C runtime holding a lock: so no stdio here, and an end that runs no clean-up of any kind.
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;  // closing the console or logging off: the system's own handling
    }
    runEndingSteps();
    // WriteFile to a stalled pipe or to a console showing a selection waits for ever, and neither
    // tells how much it would take: the line goes out on a thread of its own, which the end waits
    // for only briefly.
    const std::string_view* line = event == CTRL_C_EVENT ? &kInterrupted : &kBroken;
    if (const HANDLE writer = CreateThread(nullptr, 0, writeLine, const_cast<std::string_view*>(line), 0, nullptr)) {
        WaitForSingleObject(writer, kLineBoundMs);
        CloseHandle(writer);
    }
    TerminateProcess(GetCurrentProcess(), 1);
    return TRUE;
}

}  // namespace

void endOnConsoleInterrupt() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

// Windows runs its console handler on a thread of its own, never on one of the program's.
std::thread startThreadWithoutEndingSignals(std::function<void()> body) { return std::thread(std::move(body)); }
