/*
 * Implements the tool's system calls for Windows, converting between the UTF-8 strings the tool
 * uses and the wide strings of the system. utf8Of and wideOf carry the arguments and file names
 * across that border. The version and simulator lookups first find the module that contains the
 * library's initialize function, then work from that module's file name. A failed lookup gives an
 * empty string rather than an error.
 */
#include <windows.h>
// windows.h first: shellapi.h and winver.h need its types.
#include <shellapi.h>
#include <winver.h>

#include <cstdlib>

#include "ZorvelHidCoreLib.h"
#include "tool_platform.h"

namespace zfota {

namespace {
std::string utf8Of(const wchar_t* w) {
    // With length -1 the count includes the terminating zero, so 1 means an empty string and 0 a
    // failure. A two-byte character gives n = 3, and the final resize cuts the result back to 2.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::wstring wideOf(const std::string& utf8) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here. The
    // explicit length means that no terminator is counted or written.
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

bool isConsole(DWORD which) {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on console handles, so a file or pipe gives false.
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}
}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
    SetConsoleOutputCP(CP_UTF8);
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // If the wide command line cannot be split, the arguments fall back to main's argv.
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(utf8Of(wide[i]));
    // The array and its strings are one allocation, freed once after each string has been
    // converted.
    LocalFree(wide);
    return out;
}

std::FILE* openFile(const std::string& utf8Path, const char* mode) {
    return _wfopen(wideOf(utf8Path).c_str(), wideOf(mode).c_str());
}

bool stdinIsTerminal() { return isConsole(STD_INPUT_HANDLE); }

bool stderrRedrawsLines() {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // Fails when standard error is redirected, so escape sequences stay out of files and pipes.
    if (!GetConsoleMode(err, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    // Consoles before Windows 10 refuse the mode: they get plain lines.
    return SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int stderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    // Both edges are inclusive: Left 0 and Right 119 make 120 columns. The visible window is
    // measured, not the wider scroll buffer.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// With _putenv_s an empty value removes the variable instead of setting it to empty.
void setEnvironment(const char* name, const std::string& value) {
    ::_putenv_s(name, value.c_str());
}

// Device paths of Windows are interface paths that only the library's HID backend opens.
std::optional<Failure> systemDevicePathProblem(const std::string&) { return std::nullopt; }

// ZorvelHidCoreLib.dll carries no version in its name: its version resource does.
std::string loadedLibraryVersion() {
    HMODULE module = nullptr;
    // The address of initialize identifies the module whatever its file is called. The reference
    // count is left unchanged, so there is no handle to release.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&initialize)), &module))
        return {};
    wchar_t file[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(module, file, sizeof file / sizeof file[0]);
    // A result equal to the buffer size means the name was cut off, so it is refused along with a
    // failure.
    if (length == 0 || length >= sizeof file / sizeof file[0]) return {};
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(file, 0, size, block.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoSize = 0;
    // The root block "\\" holds the fixed version data. info points into block, which must
    // therefore outlive its use.
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &infoSize) || !info ||
        infoSize < sizeof *info)
        return {};
    // Each 32-bit half packs two numbers: 0x00010000 and 0x00050000 give "1.0.5". The fourth
    // number is left out.
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS));
}

std::string simulatorLibraryFile() {
    HMODULE library = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&initialize), &library))
        return {};
    wchar_t name[MAX_PATH * 4] = {};
    const DWORD n = GetModuleFileNameW(library, name, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4) return {};
    std::wstring file(name, n);
    // Either kind of slash can end the directory part; without one the current directory is used.
    const size_t slash = file.find_last_of(L"\\/");
    file = (slash == std::wstring::npos ? std::wstring(L".") : file.substr(0, slash)) +
           L"\\ZorvelHidSim.dll";
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, file.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
    if (bytes > 1)
        WideCharToMultiByte(CP_UTF8, 0, file.c_str(), -1, &out[0], bytes, nullptr, nullptr);
    return out;
}

void endOnClosedPipe(int status) { exitAtOnce(status); }

void exitAtOnce(int status) {
    // TerminateProcess skips the DLL detach notifications that a normal exit would run.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);  // not reached
}

}  // namespace zfota
