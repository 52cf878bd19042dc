/*
 * Reads a disk file at given offsets through a Win32 handle kept as an integer in mHandle. open
 * stores the handle only once its type is accepted; size, readAt and close turn it back with
 * handleOf. A failed system call is reported by its name and error number.
 */
#include <windows.h>

#include "libLinker/common/file_path.h"
#include "libLinker/common/read_only_file.h"

namespace zorvel::platform {

namespace {

HANDLE handleOf(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Call it straight after the failure: another system call may overwrite the thread's last error.
std::string lastErrorText(const char* what) {
    return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

}  // namespace

bool ReadOnlyFile::open(const std::string& path, std::string& error) {
    close();
    // Others may rename, replace or delete the file meanwhile: this handle keeps reading the
    // file it opened.
    const HANDLE file = CreateFileW(filePath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = lastErrorText("CreateFileW");
        return false;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        error = "not a regular file";
        CloseHandle(file);
        return false;
    }
    mHandle = reinterpret_cast<intptr_t>(file);
    return true;
}

bool ReadOnlyFile::size(uint64_t& bytes, std::string& error) const {
    LARGE_INTEGER value{};
    if (!isOpen() || !GetFileSizeEx(handleOf(mHandle), &value)) {
        error = isOpen() ? lastErrorText("GetFileSizeEx") : "not open";
        return false;
    }
    bytes = static_cast<uint64_t>(value.QuadPart);
    return true;
}

int64_t ReadOnlyFile::readAt(uint64_t offset, uint8_t* data, size_t count,
                             std::string& error) const {
    if (!isOpen()) {
        error = "not open";
        return -1;
    }
    size_t done = 0;
    while (done < count) {
        OVERLAPPED at{};
        const uint64_t position = offset + done;
        // The 64-bit position travels as two 32-bit halves: 0x100000010 becomes Offset 0x10 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        // ReadFile counts in a DWORD, so a larger request is split: 0x18000000 bytes are asked for
        // as 0x10000000, then 0x08000000.
        const DWORD want =
            static_cast<DWORD>(count - done > 0x10000000 ? 0x10000000 : count - done);
        DWORD got = 0;
        if (!ReadFile(handleOf(mHandle), data + done, want, &got, &at)) {
            // With an OVERLAPPED offset at or past the end, ReadFile fails with this code; it ends
            // the loop normally and keeps the bytes already read.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            error = lastErrorText("ReadFile");
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<int64_t>(done);
}

void ReadOnlyFile::close() {
    if (!isOpen()) return;
    CloseHandle(handleOf(mHandle));
    mHandle = kClosed;
}

}  // namespace zorvel::platform
