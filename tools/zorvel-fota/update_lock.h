#pragma once
// The exclusive update lock of one device, across processes: an update, a commit or a partition
// programming holds it from the start of its transfer to its end, across the device's reboot and
// reconnection, so that a second updater of the same device is refused at once, naming the one
// that holds it. Queries do not take it. The system releases it when the holder ends, however it
// ends (a killed holder leaves nothing locked).
//
// update_lock_posix.cpp: flock on a file in the user's runtime directory ($XDG_RUNTIME_DIR, else
// a directory of the user's own under /tmp). update_lock_windows.cpp: a named mutex of the
// session, with the holder's description in a file beside the temporary files.

#include <cstdint>
#include <string>

namespace zfota {

class UpdateLock {
  public:
    enum class Outcome { Taken, Held, Error };

    UpdateLock() = default;
    ~UpdateLock() { release(); }
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    // Takes the lock of the device named `identity` (see identityOf), or reports who holds it.
    // `holderText` describes this process to a later updater ("process 1234: zorvel-fota update
    // fw.bin …"). Held: `detail` is the holder's description (empty when it gave none yet).
    // Error: `detail` says why no lock could be made.
    Outcome take(const std::string& identity, const std::string& holderText, std::string& detail);
    void release();
    bool held() const { return mHandle != kNone; }

    // The identity of a system device: "serial SN", else "path PATH". Empty for a simulated
    // device or a replay: each lives in its own process, nothing is shared.
    static std::string identityOf(const std::string& path, const std::string& serial);
    // The store file of a simulated path (its store= knob), or empty. A simulated device kept in
    // a store file is shared by the processes that open it: "store ABSOLUTE-PATH" is its
    // identity.
    static std::string storeOf(const std::string& path);
    // A file-name-safe form of an identity.
    static std::string fileNameOf(const std::string& identity);
    // The description of this process: its id and command line.
    static std::string describeThisProcess(const std::string& commandLine);

  private:
    static constexpr intptr_t kNone = -1;
    intptr_t mHandle = kNone;  // a descriptor (POSIX) or a mutex handle (Windows)
};

}  // namespace zfota
