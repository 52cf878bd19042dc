#pragma once
// Shows the wait for a device that restarts after its commit: the library tries to reopen it for
// up to about two minutes, and says only "Reconnect N..." meanwhile. On a terminal a line counts
// the seconds against the limit; the library's lines carry the same figures.

#include <cstdint>
#include <string>

namespace zfota {

class Console;

class ReconnectWait {
  public:
    ReconnectWait(Console& console, bool behindDongle);
    ~ReconnectWait() { end(); }

    // The reconnection has started (the library reported "Start to reconnect").
    void start();
    // When the next redraw is due (steady ms), or 0 while no wait is shown.
    int64_t nextTickMs() const;
    void tick();
    // " (7 s of at most 113 s)" while waiting, else empty.
    std::string sinceText() const;
    void end();

    // The library's limit: its fixed waits and 30 attempts (3.5 s each on the HID link, 3 s
    // plus the poll through a dongle), then the 5 s before the state query.
    static int limitSeconds(bool behindDongle) { return behindDongle ? 100 : 113; }

  private:
    Console& mConsole;
    int mLimitSeconds;
    int64_t mStartMs = 0;
    bool mActive = false;
};

}  // namespace zfota
