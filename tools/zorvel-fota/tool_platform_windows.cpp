#include <windows.h>

#include <cstdlib>

#include "tool_platform.h"

namespace zfota {

namespace {
bool isConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}
}  // namespace

bool stdinIsTerminal() { return isConsole(STD_INPUT_HANDLE); }

bool stderrRedrawsLines() {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(err, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    // Consoles before Windows 10 refuse the mode: they get plain lines.
    return SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int stderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void setEnvironment(const char* name, const std::string& value) {
    ::_putenv_s(name, value.c_str());
}

// Device paths of Windows are interface paths that only the library's HID backend opens.
std::optional<Failure> systemDevicePathProblem(const std::string&) { return std::nullopt; }

// ZorvelHidCoreLib.dll carries no version in its name.
std::string loadedLibraryVersion() { return {}; }

void exitAtOnce(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);  // not reached
}

}  // namespace zfota
