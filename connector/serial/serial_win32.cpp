// Win32 backend of the serial-port layer (Windows).
#include "serial/serial_port.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <windows.h>
// windows.h first: setupapi.h relies on its types.
#include <setupapi.h>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// The system's own text for an error code, without the line break it ends with.
std::string systemMessage(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 ? std::wstring(buffer, length) : std::wstring();
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        return "error " + std::to_string(error);
    }
    return utf8(text);
}

[[noreturn]] void fail(const std::string& call, const std::string& name, DWORD error) {
    throw SerialError(call + " " + name + ": " + systemMessage(error));
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

private:
    HANDLE handle_;
};

// The settings a port had before this program changed them. Windows' serial drivers keep a port's
// DCB and time-outs across opens, so the next program to open the port would find ours.
struct PortSettings {
    HANDLE handle;
    DCB dcb;
    COMMTIMEOUTS timeouts;
};

void putBack(const PortSettings& saved) {
    DCB dcb = saved.dcb;
    SetCommState(saved.handle, &dcb);
    COMMTIMEOUTS timeouts = saved.timeouts;
    SetCommTimeouts(saved.handle, &timeouts);
}

// The settings of every open port, for the console's ending events, which end the process without
// closing anything. Windows runs the handlers on a thread of its own, so the list is locked.
class OpenPorts {
public:
    void add(const PortSettings& saved) {
        const std::lock_guard hold(lock_);
        ports_.push_back(saved);
    }

    void remove(HANDLE handle) {
        const std::lock_guard hold(lock_);
        std::erase_if(ports_, [handle](const PortSettings& saved) { return saved.handle == handle; });
    }

    void putAllBack() {
        const std::lock_guard hold(lock_);
        for (const PortSettings& saved : ports_) {
            putBack(saved);
        }
    }

private:
    std::mutex lock_;
    std::vector<PortSettings> ports_;
};

// Called before the handler that ends the program on Ctrl+C (handlers run last-added first, and
// ports open only after start-up has added that one), and for the console's close, log-off and
// shut-down, which end the process without running a destructor.
BOOL WINAPI putPortsBackOnEnd(DWORD event);

// Never destroyed: a port may close, and an ending event come, while static objects go.
OpenPorts& openPorts() {
    alignas(OpenPorts) static unsigned char storage[sizeof(OpenPorts)];
    static OpenPorts* const ports = [] {
        OpenPorts* const made = new (storage) OpenPorts;
        SetConsoleCtrlHandler(putPortsBackOnEnd, TRUE);
        return made;
    }();
    return *ports;
}

BOOL WINAPI putPortsBackOnEnd(DWORD) {
    openPorts().putAllBack();
    return FALSE;  // the next handler, or the system, ends the program
}

// A port's settings from the open, put back when it closes; the handle closes after this.
class SavedSettings {
public:
    SavedSettings(HANDLE handle, const std::string& name) : saved_{handle, {}, {}} {
        saved_.dcb.DCBlength = sizeof(saved_.dcb);
        if (!GetCommState(handle, &saved_.dcb)) {
            fail("GetCommState", name, GetLastError());
        }
        if (!GetCommTimeouts(handle, &saved_.timeouts)) {
            fail("GetCommTimeouts", name, GetLastError());
        }
        openPorts().add(saved_);
    }
    // Put back before leaving the list: an ending event in between puts them back once more.
    ~SavedSettings() {
        putBack(saved_);
        openPorts().remove(saved_.handle);
    }
    SavedSettings(const SavedSettings&) = delete;
    SavedSettings& operator=(const SavedSettings&) = delete;

private:
    PortSettings saved_;
};

DWORD milliseconds(std::chrono::milliseconds timeout) {
    return static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, std::numeric_limits<DWORD>::max() - 1));
}

class Win32SerialPort final : public SerialPort {
public:
    explicit Win32SerialPort(const std::string& name)
        // The \\.\ form is the only one that reaches COM10 and above.
        : name_(name),
          handle_(CreateFileW(wide("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr)) {
        if (!handle_.valid()) {
            fail("CreateFile", name_, GetLastError());
        }
        saved_.emplace(handle_.get(), name_);
        configureLine();
        applyTimeouts();
        if (!PurgeComm(handle_.get(), PURGE_RXCLEAR)) {
            fail("PurgeComm", name_, GetLastError());
        }
    }

    void setReadTimeout(std::chrono::milliseconds timeout) override {
        readTimeout_ = milliseconds(timeout);
        applyTimeouts();
    }

    void setWriteTimeout(std::chrono::milliseconds timeout) override {
        // A constant of 0 would mean no time-out at all.
        writeTimeout_ = std::max<DWORD>(milliseconds(timeout), 1);
        applyTimeouts();
    }

    void clearDtr() override {
        // A driver without modem-control lines (Wine's pseudo-terminals, some adapters) has
        // nothing to drop.
        if (!EscapeCommFunction(handle_.get(), CLRDTR)) {
            const DWORD error = GetLastError();
            if (error != ERROR_NOT_SUPPORTED) {
                fail("EscapeCommFunction", name_, error);
            }
        }
    }

    std::size_t waiting() override {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_.get(), &errors, &status)) {
            fail("ClearCommError", name_, GetLastError());
        }
        return status.cbInQue;
    }

    std::optional<std::uint8_t> readByte() override {
        std::uint8_t byte = 0;
        DWORD count = 0;
        if (!ReadFile(handle_.get(), &byte, 1, &count, nullptr)) {
            fail("ReadFile", name_, GetLastError());
        }
        if (count == 0) {
            return std::nullopt;
        }
        return byte;
    }

    void write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > std::numeric_limits<DWORD>::max()) {
            throw SerialError("WriteFile " + name_ + ": too many bytes at once");
        }
        DWORD count = 0;
        if (!WriteFile(handle_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr)) {
            fail("WriteFile", name_, GetLastError());
        }
        if (count < bytes.size()) {
            throw SerialError("WriteFile " + name_ + ": write timeout");
        }
    }

private:
    void configureLine() const {
        DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        if (!GetCommState(handle_.get(), &dcb)) {
            fail("GetCommState", name_, GetLastError());
        }
        dcb.BaudRate = CBR_38400;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        // No flow control of any kind: the boards drive none of these lines.
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fTXContinueOnXoff = TRUE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        // Asserted while the port opens; clearDtr drops DTR afterwards.
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        if (!SetCommState(handle_.get(), &dcb)) {
            fail("SetCommState", name_, GetLastError());
        }
    }

    void applyTimeouts() const {
        COMMTIMEOUTS timeouts{};
        if (readTimeout_ == 0) {
            // Return at once with what is there; all zeros would mean waiting for ever.
            timeouts.ReadIntervalTimeout = MAXDWORD;
        } else {
            timeouts.ReadTotalTimeoutConstant = readTimeout_;
        }
        timeouts.WriteTotalTimeoutConstant = writeTimeout_;
        if (!SetCommTimeouts(handle_.get(), &timeouts)) {
            fail("SetCommTimeouts", name_, GetLastError());
        }
    }

    std::string name_;
    Handle handle_;
    std::optional<SavedSettings> saved_;  // after handle_: put back before it closes
    DWORD readTimeout_ = 1000;
    DWORD writeTimeout_ = 1000;
};

class DeviceList {
public:
    explicit DeviceList(HDEVINFO set) : set_(set) {}
    ~DeviceList() {
        if (set_ != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(set_);
        }
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

class RegistryKey {
public:
    explicit RegistryKey(HKEY key) : key_(key) {}
    ~RegistryKey() {
        if (valid()) {
            RegCloseKey(key_);
        }
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    HKEY get() const { return key_; }
    bool valid() const { return key_ != nullptr && key_ != static_cast<HKEY>(INVALID_HANDLE_VALUE); }

private:
    HKEY key_;
};

// The "Ports" device class: serial and parallel ports.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The device's "PortName" value, of whatever length, as REG_SZ or REG_EXPAND_SZ (taken as it
// stands); empty when it has none.
std::string portName(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const RegistryKey key(SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
    if (!key.valid()) {
        return {};
    }
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key.get(), L"PortName", nullptr, &type, nullptr, &size);
    std::wstring name;
    // The value may grow between the two reads; the second read then gives the new size.
    for (int attempt = 0; attempt < 4 && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA); ++attempt) {
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            return {};
        }
        // One character more than the value: room for an end it may lack, and for an odd size.
        name.assign(size / sizeof(wchar_t) + 1, L'\0');
        DWORD room = static_cast<DWORD>(name.size() * sizeof(wchar_t));
        status = RegQueryValueExW(key.get(), L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name.data()), &room);
        if (status == ERROR_SUCCESS) {
            name.resize(room / sizeof(wchar_t));
            while (!name.empty() && name.back() == L'\0') {
                name.pop_back();
            }
            return type == REG_SZ || type == REG_EXPAND_SZ ? utf8(name) : std::string();
        }
        size = room;
    }
    return {};
}

bool isParallelPort(const std::string& name) { return name.rfind("LPT", 0) == 0; }

}  // namespace

std::vector<std::string> listSerialPorts() {
    const DeviceList devices(SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT));
    if (devices.get() == INVALID_HANDLE_VALUE) {
        throw SerialError("SetupDiGetClassDevs: " + systemMessage(GetLastError()));
    }
    std::vector<std::string> names;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices.get(), index, &device); ++index) {
        std::string name = portName(devices.get(), device);
        if (!name.empty() && !isParallelPort(name)) {
            names.push_back(std::move(name));
        }
    }
    if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_ITEMS) {
        throw SerialError("SetupDiEnumDeviceInfo: " + systemMessage(error));
    }
    return names;
}

std::unique_ptr<SerialPort> openSerialPort(const std::string& name) { return std::make_unique<Win32SerialPort>(name); }

// Windows has no controlling terminals: nothing about the system needs asking per port.
class PortOpening::State {};

PortOpening::PortOpening() : state_(std::make_unique<State>()) {}

PortOpening::~PortOpening() = default;

std::unique_ptr<SerialPort> PortOpening::open(const std::string& name) { return openSerialPort(name); }

void PortOpening::settle() {}
