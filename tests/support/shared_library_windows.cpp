/*
 * Opens a DLL and finds its symbols through the library's platform wrappers, and lists its exports
 * by walking the PE headers of the loaded image.
 */
#include <windows.h>

#include "libLinker/common/dynamic_library.h"
#include "support/shared_library.h"

namespace testlib {

void* loadLibrary(const std::string& path, std::string& error) {
    return zorvel::platform::openLibrary(path, error);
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
