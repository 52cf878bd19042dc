/*
 * Makes the lock a named mutex per device identity, with the holder's description in a separate
 * file, since a mutex carries no text. take() opens or creates the mutex and polls it once: the
 * winner writes the file and keeps the handle in mHandle, while a contender reads the file and
 * closes its handle. Only the mutex decides who holds the lock; the file is information, and
 * trouble with it does not change the outcome.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "update_lock.h"

namespace zfota {

namespace {

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    // The first call only measures. As the size is passed explicitly, n counts no terminator and
    // the string gets exactly n characters.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// The holder's description, beside the temporary files of the user.
std::wstring holderFile(const std::string& name) {
    wchar_t dir[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    return std::wstring(dir, n) + L"zorvel-fota-update-" + wide(name) + L".holder";
}

}  // namespace

std::string UpdateLock::describeThisProcess(const std::string& commandLine) {
    return "process " + std::to_string(GetCurrentProcessId()) + ": " + commandLine;
}

UpdateLock::Outcome UpdateLock::take(const std::string& identity, const std::string& holderText,
                                     std::string& detail) {
    release();
    const std::string name = fileNameOf(identity);
    // A mutex of the session: the system releases it (abandoned) when its holder ends.
    const std::wstring mutexName = L"Local\\zorvel-fota-update-" + wide(name);
    // FALSE asks for no initial ownership: a new and an existing mutex then both go through the
    // same wait below.
    HANDLE h = CreateMutexW(nullptr, FALSE, mutexName.c_str());
    if (!h) {
        detail = "cannot make the update lock (CreateMutex error " +
                 std::to_string(GetLastError()) + ")";
        return Outcome::Error;
    }
    const DWORD wait = WaitForSingleObject(h, 0);
    const std::wstring file = holderFile(name);
    if (wait == WAIT_TIMEOUT) {
        CloseHandle(h);
        detail.clear();
        HANDLE f = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            char buf[1024];
            DWORD got = 0;
            if (ReadFile(f, buf, sizeof buf, &got, nullptr)) detail.assign(buf, got);
            CloseHandle(f);
        }
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
            detail.pop_back();
        return Outcome::Held;
    }
    // WAIT_ABANDONED also grants ownership: the previous holder ended without releasing, so the
    // lock is taken as usual.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        detail = "cannot take the update lock (error " + std::to_string(GetLastError()) + ")";
        CloseHandle(h);
        return Outcome::Error;
    }
    // CREATE_ALWAYS empties a former holder's text, and read sharing lets a contender open the
    // file meanwhile.
    HANDLE f = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        const std::string text = holderText + "\n";
        DWORD put = 0;
        WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
        CloseHandle(f);
    }
    mHandle = reinterpret_cast<intptr_t>(h);
    return Outcome::Taken;
}

void UpdateLock::release() {
    if (mHandle == kNone) return;
    HANDLE h = reinterpret_cast<HANDLE>(mHandle);
    // A Windows mutex belongs to the thread that waited for it, so release() has to run on the
    // thread that called take().
    ReleaseMutex(h);
    CloseHandle(h);
    mHandle = kNone;
}

}  // namespace zfota
