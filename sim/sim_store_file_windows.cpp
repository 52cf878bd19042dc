#include <windows.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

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
                            std::string& reason, bool forWriting) {
    const std::wstring wide = zorvel::platform::filePath(path).wstring();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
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
    if (forWriting && (attributes & FILE_ATTRIBUTE_READONLY)) {
        reason = "cannot be written: it is read-only";
        return StoreFileRead::Refused;
    }
    // Opened for writing too when it will be written: a store that cannot be is refused now.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | (forWriting ? GENERIC_WRITE : 0),
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = std::string(forWriting ? "cannot be written: " : "cannot be read: ") +
                 systemMessage(GetLastError());
        return StoreFileRead::Refused;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        reason = "is not a regular file";
        return StoreFileRead::Refused;
    }
    // A 32-bit process cannot hold a file of 4 GiB or more: refused rather than cut to size_t.
    if (static_cast<uint64_t>(size.QuadPart) >= std::numeric_limits<size_t>::max() / 2) {
        CloseHandle(file);
        reason = "is too large (" + std::to_string(size.QuadPart) + " bytes)";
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

namespace {

class WindowsStoreFileWriter : public StoreFileWriter {
  public:
    explicit WindowsStoreFileWriter(HANDLE file) : mFile(file) {}
    ~WindowsStoreFileWriter() override { CloseHandle(mFile); }

    bool writeAt(uint64_t offset, const uint8_t* data, size_t size, std::string& reason) override {
        while (size > 0) {
            const DWORD piece = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD written = 0;
            if (!WriteFile(mFile, data, piece, &written, &at) || written == 0) {
                reason = systemMessage(GetLastError());
                return false;
            }
            data += written;
            size -= written;
            offset += written;
        }
        return true;
    }
    bool flush(std::string& reason) override {
        if (FlushFileBuffers(mFile)) return true;
        reason = systemMessage(GetLastError());
        return false;
    }

  private:
    HANDLE mFile;
};

}  // namespace

std::unique_ptr<StoreFileWriter> openStoreFileWriter(const std::string& path, std::string& reason) {
    const std::wstring wide = zorvel::platform::filePath(path).wstring();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        reason = "is not a regular file";
        return nullptr;
    }
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = systemMessage(GetLastError());
        return nullptr;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        reason = "is not a regular file";
        return nullptr;
    }
    return std::make_unique<WindowsStoreFileWriter>(file);
}

namespace {

// The lock lives in a file of its own next to the store (the store is replaced on every save).
// It is locked far beyond the holder's text, which the next one refused reads.
constexpr DWORD kLockOffsetHigh = 0x40000000u;

class WindowsStoreFileLock : public StoreFileLock {
  public:
    explicit WindowsStoreFileLock(HANDLE file) : mFile(file) {}
    ~WindowsStoreFileLock() override {
        OVERLAPPED at{};
        at.OffsetHigh = kLockOffsetHigh;
        UnlockFileEx(mFile, 0, 1, 0, &at);
        CloseHandle(mFile);
    }

  private:
    HANDLE mFile;
};

}  // namespace

std::unique_ptr<StoreFileLock> lockStoreFile(const std::string& path, std::string& reason) {
    const std::wstring wide = zorvel::platform::filePath(path).wstring() + L".lock";
    HANDLE file =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = systemMessage(GetLastError());
        return nullptr;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        char text[512] = {};
        DWORD n = 0;
        const bool named = ReadFile(file, text, sizeof text - 1, &n, nullptr) && n > 0;
        CloseHandle(file);
        reason = "is in use by " + (named ? std::string(text, n) : std::string("another process"));
        return nullptr;
    }
    const std::string me = "process " + std::to_string(GetCurrentProcessId());
    DWORD written = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    WriteFile(file, me.data(), static_cast<DWORD>(me.size()), &written, nullptr);
    SetEndOfFile(file);
    return std::make_unique<WindowsStoreFileLock>(file);
}
