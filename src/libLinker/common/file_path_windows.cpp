/*
 * Decodes a byte-string file name into a wide path, trying strict UTF-8 before the ANSI code page,
 * and measuring the length before converting.
 */
#include <windows.h>

#include "libLinker/common/file_path.h"

namespace zorvel::platform {

std::filesystem::path filePath(const std::string& bytes) {
    if (bytes.empty()) return {};
    const int size = static_cast<int>(bytes.size());
    // Strict UTF-8 first: ANSI text with letters above 0x7F is almost never valid UTF-8.
    UINT codePage = CP_UTF8;
    int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (wide <= 0) {
        codePage = CP_ACP;
        wide = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    }
    if (wide <= 0) return std::filesystem::path(bytes);
    std::wstring out(static_cast<size_t>(wide), L'\0');
    // Code page and flags must match the measuring call that succeeded, so that the result fills
    // exactly the size allocated.
    MultiByteToWideChar(codePage, codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, bytes.data(),
                        size, out.data(), wide);
    return std::filesystem::path(out);
}

}  // namespace zorvel::platform
