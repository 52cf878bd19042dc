#pragma once
// Replay of a recorded capture (libLinker/recording_backend.h) as a device: "replay:FILE" opens
// the capture FILE. The replay serves the recorded opens in order (failed ones fail again, so a
// recorded reboot or unplug reads as one), the recorded serial numbers, and the recorded input
// reports, each once the library has written the output reports that came before it in the
// recording; it checks that every output report the library writes equals the recorded one in
// order (time stamps and the number of empty polls are ignored; between answers a poll is
// empty). A recorded search by IDs is replayed by its outcome: the open of the replay path
// yields what the search opened, or nothing when it found nothing.
//
// On the first divergence the replay logs (tag "HidReplay") the report's index, the expected
// and the actual bytes with their decoding, and from then on the device is gone: every transfer
// fails with ENODEV and every open fails, so the library reports a lost link.

#include <cstddef>
#include <memory>
#include <string>

#include "libLinker/hid_backend.h"

// The device of a "replay:FILE" path, or null (bad capture file, recorded failed open, end of
// the capture, or after a divergence). The first open of a path loads the file; a replay that
// has diverged or run to its end starts over on the next open.
std::unique_ptr<IHidDevice> openReplay(const std::string& path);

struct ReplayOutcome {
    bool loaded = false;  // the capture was read
    bool diverged = false;
    std::string divergence;  // the message logged at the divergence
    size_t writesMatched = 0;
    size_t writesRecorded = 0;
    size_t readsServed = 0;
    size_t readsRecorded = 0;
    size_t opensServed = 0;
    size_t opensRecorded = 0;
    // Everything recorded was asked for, and nothing else.
    bool complete() const {
        return loaded && !diverged && writesMatched == writesRecorded &&
               opensServed == opensRecorded;
    }
};

// Where the replay of path stands (a default outcome for a path never opened).
ReplayOutcome replayOutcome(const std::string& path);
// Forgets the replay of path: its next open starts from the beginning.
void resetReplay(const std::string& path);
