#include "platform/console_output.h"

#include <string>

#include <windows.h>

void writeConsoleLine(ConsoleStream stream, std::string_view line) {
    const HANDLE handle = GetStdHandle(stream == ConsoleStream::standard_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;  // no console at all
    }
    // CR LF, as the C runtime ends every line it writes in text mode.
    const std::string bytes = std::string(line) + "\r\n";
    std::string_view rest = bytes;
    while (!rest.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0) {
            return;  // a closed pipe (ERROR_NO_DATA) or a console that is gone: the line is lost
        }
        rest.remove_prefix(written);
    }
}
