/*
 * Loads the store file whole, or replaces it through a temporary file and a move, using the Win32
 * wide-character calls. Reading first sorts out missing files, links and directories by their
 * attributes, then opens the file and reads it in pieces. Replacing writes, flushes, closes and
 * only then moves the temporary over the store. Error codes are saved before later calls can
 * change them, and systemMessage turns them into the reason text.
 */
#include <windows.h>

#include "libLinker/common/file_path.h"
#include "sim/sim_store_file.h"

namespace {

std::string systemMessage(DWORD code) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in the variable
    // passed, hence the cast; LocalFree releases it below.
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    // System messages end in a full stop and a line break, which would break up the sentence built
    // around them: "Access is denied.\r\n" becomes "Access is denied".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}

bool writeAll(HANDLE file, const uint8_t* data, size_t size) {
    while (size > 0) {
        // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 256 MiB:
        // 600 MiB is written as 256, 256 and 88.
        const DWORD piece = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, data, piece, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

StoreFileRead readStoreFile(const std::string& path, std::vector<uint8_t>& bytes,
                            std::string& reason) {
    const std::wstring wide = zorvel::platform::filePath(path).wstring();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        // A missing directory counts as a missing file too, so it is reported as Missing and
        // reason stays unset.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return StoreFileRead::Missing;
        reason = "cannot be read: " + systemMessage(err);
        return StoreFileRead::Refused;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        reason = "is a symbolic link; name the file itself";
        return StoreFileRead::Refused;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        reason = "is not a regular file";
        return StoreFileRead::Refused;
    }
    // Others may delete or rename the file during the read, but none can open it for writing, as
    // FILE_SHARE_WRITE is left out.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = "cannot be read: " + systemMessage(GetLastError());
        return StoreFileRead::Refused;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        reason = "is not a regular file";
        return StoreFileRead::Refused;
    }
    bytes.assign(static_cast<size_t>(size.QuadPart), 0);
    size_t got = 0;
    DWORD err = 0;
    while (got < bytes.size()) {
        const size_t left = bytes.size() - got;
        DWORD n = 0;
        if (!ReadFile(file, bytes.data() + got, left > 0x10000000u ? 0x10000000u : DWORD(left), &n,
                      nullptr)) {
            err = GetLastError();
            break;
        }
        // End of file before the expected size; err stays 0, which selects the "it changed size"
        // text below.
        if (n == 0) break;
        got += n;
    }
    CloseHandle(file);
    if (got != bytes.size()) {
        reason = "cannot be read: " + (err ? systemMessage(err) : std::string("it changed size"));
        return StoreFileRead::Refused;
    }
    return StoreFileRead::Read;
}

bool replaceStoreFile(const std::string& path, const std::vector<uint8_t>& bytes,
                      std::string& reason) {
    // The process id keeps processes that share a store from writing one temporary file.
    const std::wstring wide = zorvel::platform::filePath(path).wstring();
    const std::wstring temp = wide + L".tmp." + std::to_wstring(GetCurrentProcessId());
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = systemMessage(GetLastError());
        return false;
    }
    const bool written = writeAll(file, bytes.data(), bytes.size());
    DWORD err = written ? 0 : GetLastError();
    // Flushed before the rename, so that the replaced name never points at a partial file.
    const bool flushed = written && FlushFileBuffers(file);
    if (written && !flushed) err = GetLastError();
    // The handle was opened without sharing, so the move below would fail while it is still open.
    CloseHandle(file);
    if (!flushed || !MoveFileExW(temp.c_str(), wide.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // A write or flush error saved earlier takes precedence; otherwise the failed move
        // supplies the code.
        if (!err) err = GetLastError();
        reason = systemMessage(err);
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}
