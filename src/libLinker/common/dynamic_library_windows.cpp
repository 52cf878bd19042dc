// Loading a module at run time on Windows. Paths are UTF-8 (ANSI when not valid UTF-8) in and
// UTF-8 out.
#include <windows.h>

#include "libLinker/common/dynamic_library.h"
#include "libLinker/common/file_path.h"

namespace zorvel::platform {
namespace {

// The first call only measures, the second fills the buffer. The length is passed explicitly, so
// no terminator is counted in the result.
std::string utf8Of(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
}

// With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer, hence
// the cast and the LocalFree. IGNORE_INSERTS is needed because no arguments are supplied for
// placeholders in the message.
std::string systemMessage(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n && text ? utf8Of(std::wstring(text, n)) : "";
    if (text) LocalFree(text);
    // System messages end in a full stop and a line break: code 5 with "Access is denied.\r\n"
    // becomes "error 5: Access is denied".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return "error " + std::to_string(code) + (out.empty() ? "" : ": " + out);
}

}  // namespace

void* openLibrary(const std::string& path, std::string& error) {
    const std::wstring wide = filePath(path).wstring();
    // A full path loads that file and looks for its own dependencies beside it first.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) error = path + ": " + systemMessage(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* librarySymbol(void* library, const char* name) {
    if (!library) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string thisModuleDirectory() {
    HMODULE self = nullptr;
    // FROM_ADDRESS finds the module that contains this function, which may be a DLL rather than
    // the program. UNCHANGED_REFCOUNT means the handle must not be freed.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&thisModuleDirectory), &self))
        return {};
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        // On success n excludes the terminator, so it is below the buffer size; n equal to the
        // size means truncation, and the buffer grows from 260 to 520 and so on.
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(name.size() * 2);  // truncated: long paths need more room
    }
    const size_t slash = name.find_last_of(L"\\/");
    return utf8Of(slash == std::wstring::npos ? std::wstring(L".") : name.substr(0, slash));
}

std::string sharedLibraryFileName(const std::string& name) { return name + ".dll"; }

}  // namespace zorvel::platform
