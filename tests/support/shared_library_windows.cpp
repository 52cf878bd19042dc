#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include <filesystem>

#include "libLinker/common/dynamic_library.h"
#include "support/shared_library.h"

namespace testlib {

void* loadLibrary(const std::string& path, std::string& error) {
    return zorvel::platform::openLibrary(path, error);
}

void* loadUnloadable(const std::string& path, std::string& error) {
    return zorvel::platform::openLibrary(path, error);
}

void unloadLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

// By file name: the test programs name the DLL by a path Wine maps, not the module's own.
bool isLoaded(const std::string& path) {
    const std::wstring name = std::filesystem::path(path).filename().wstring();
    return GetModuleHandleW(name.c_str()) != nullptr;
}

int threadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

std::set<std::string> resultOperatorExports() {
    std::set<std::string> names{"_ZN6ResultaSERKS_", "_ZN6ResultaSEOS_"};
#if defined(__i386__)
    names.insert("??4Result@@QAEAAU0@ABU0@@Z");    // MSVC: copy assignment
    names.insert("??4Result@@QAEAAU0@$$QAU0@@Z");  // MSVC: move assignment
#else
    names.insert("??4Result@@QEAAAEAU0@AEBU0@@Z");    // MSVC: copy assignment
    names.insert("??4Result@@QEAAAEAU0@$$QEAU0@@Z");  // MSVC: move assignment
#endif
    return names;
}

void* symbolOf(void* library, const char* name) {
    return zorvel::platform::librarySymbol(library, name);
}

// Read from the loaded image's export directory: every name there is an exported function or
// object of the DLL.
bool exportedFunctions(const std::string& path, std::set<std::string>& names, std::string& error) {
    void* library = loadLibrary(path, error);
    if (!library) return false;
    // The handle serves as the image's base address; the header fields used below are offsets from
    // it.
    const auto* base = static_cast<const uint8_t*>(library);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // Without an export directory there is nothing to list, which is a success that leaves names
    // unchanged.
    if (dir.VirtualAddress == 0) return true;
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    // Walks the name table, so exports that have only an ordinal do not appear.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
    return true;
}

}  // namespace testlib
