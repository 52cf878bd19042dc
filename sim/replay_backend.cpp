/*
 * Plays a recorded HID conversation back as a device. load() sorts the lines of a capture into
 * three lists, connects, writes and reads, and open(), write() and read() then walk them with one
 * position each under the session's mutex. The number of output reports matched so far acts as the
 * clock: a recorded answer is held back until that count is reached, and an open has to come at
 * exactly its recorded count. Sessions sit in a registry by path, so a library that loses the
 * device and opens it again goes on in the same recording. A mismatch sets mDiverged, which the
 * transfers and opens test first.
 */
#include "sim/replay_backend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "race/hex_text.h"
#include "race/race_command_names.h"
#include "race/race_wire.h"
#include "sim/sim_host.h"

namespace {

const char* const kTag = "HidReplay";

using Bytes = std::vector<uint8_t>;

using race::parseHex;

std::string spacedHex(const Bytes& bytes) {
    std::string s;
    // Room for a space, two hex digits and the terminating zero. The bytes 5a 04 give "5a 04",
    // with no space in front.
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        s += b;
    }
    return s;
}

// An integer field within int's range; anything else in a capture line is refused.
int intField(const nlohmann::json& j, const char* key, std::optional<int> fallback = {}) {
    const auto it = j.find(key);
    if (it == j.end()) {
        // The fallback covers a missing field only; one that is present with a wrong type or range
        // still throws.
        if (fallback) return *fallback;
        throw std::runtime_error(std::string("no field ") + key);
    }
    // Unsigned numbers go first because the JSON library also counts them as integers: a value
    // above the int64_t range would change its sign in the signed read below. 4294967295 is
    // refused here, being above 2147483647.
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT32_MAX))
            throw std::runtime_error(std::string("bad field ") + key);
        return static_cast<int>(u);
    }
    if (!it->is_number_integer()) throw std::runtime_error(std::string("bad field ") + key);
    const int64_t v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) throw std::runtime_error(std::string("bad field ") + key);
    return static_cast<int>(v);
}

// What a recorded failure meant: the kind the recording names (its error code is the recording
// system's own: errno on Linux, GetLastError() on Windows), else the kind of the code as an errno
// value (captures written before the kind was recorded).
HidErrorKind recordedErrorKind(const nlohmann::json& j, int err) {
    HidErrorKind kind = HidErrorKind::None;
    const auto it = j.find("error_kind");
    // A kind that is missing, not a string or not a known name falls through to the errno reading
    // below.
    if (it != j.end() && it->is_string() && hidErrorKindFromName(it->get<std::string>(), kind))
        return kind;
    return hidErrorKindOfErrno(err);
}

// One output report with the outcome the replay hands back for it. kind stays None unless result
// is negative.
struct RecordedWrite {
    Bytes data;
    int result = 0;
    int err = 0;
    HidErrorKind kind = HidErrorKind::None;
    size_t frame = 0;          // index of the RACE frame the report belongs to
    bool startsFrame = false;  // the report carries the frame's header
};

struct RecordedRead {
    Bytes data;
    // Handed back only when negative; for a successful read the replay returns the number of bytes
    // it copies from data.
    int result = 0;
    int err = 0;
    HidErrorKind kind = HidErrorKind::None;
    int handle = 0;
    size_t afterWrite = 0;  // output reports written before it
};

// One open, or one search (an enumeration and the open of what it found, if anything).
struct RecordedConnect {
    // The position in the recording is afterWrite, the number of output reports before the open.
    // handle stays 0 when the open failed.
    bool ok = false;
    int handle = 0;
    bool search = false;
    bool hasSerial = false;
    std::string serial;
    size_t afterWrite = 0;
    // Served for a search that no open follows: the replayed open then fails as if no device were
    // there.
    int err = ENODEV;
};

// "0x5a 0x0402 PAGE_PROGRAM to 0x00" for a report that starts a frame, else "continuation".
std::string describeReport(const Bytes& r, bool startsFrame) {
    // The mark stands where other reports carry their data length, so it has to be tested before
    // that byte is used as a length.
    if (r.size() >= 2 && r[1] == race::kFactoryResetMark0) return "factory-reset report";
    if (r.size() < 3) return "short report";
    if (!startsFrame) return simFormat("continuation, recipient 0x%02x", r[2]);
    // The length byte may claim more than the report holds; taking the smaller of the two keeps
    // the reads below inside the vector.
    const size_t n = std::min<size_t>(r[1], r.size() - 3);
    if (n < race::kHeaderSize) return simFormat("recipient 0x%02x, no frame header", r[2]);
    // The frame begins behind the report id, the data length and the recipient. Its id is in bytes
    // 4 and 5, low byte first.
    const uint8_t* f = r.data() + 3;
    uint16_t id = race::le16(f + 4);
    std::string text;
    // The inner command can be named only if the outer header, the two destination bytes and the
    // whole inner header lie in this one report. A shorter one is described as a plain relay
    // command.
    if (id == race::kIdRelay && n >= race::kHeaderSize + 2 + race::kHeaderSize) {
        const uint8_t* inner = f + race::kRelayPrefixSize;
        const uint16_t innerId = race::le16(inner + 4);
        const char* name = race::commandName(innerId);
        text = simFormat("relay to 0x%02x:0x%02x of type 0x%02x id 0x%04X %s", f[6], f[7], inner[1],
                         innerId, name ? name : "unknown");
    } else {
        const char* name = race::commandName(id);
        text = simFormat("type 0x%02x id 0x%04X %s", f[1], id, name ? name : "unknown");
    }
    return text + simFormat(", recipient 0x%02x", r[2]);
}

// Has to be owned by a shared_ptr, because open() gives each handle a share of the session. load()
// runs once, before the session is shared, and takes no lock; the three lists do not change
// afterwards, so references and pointers into them stay valid.
class ReplaySession : public std::enable_shared_from_this<ReplaySession> {
  public:
    explicit ReplaySession(std::string path) : mPath(std::move(path)) {}

    // On failure the lists may be half filled, so the caller has to throw the session away, as
    // openReplay() does.
    bool load(std::string& error) {
        // "replay:a.json" gives "a.json". A path shorter than the prefix would make substr throw.
        const std::string file = mPath.substr(std::strlen("replay:"));
        std::ifstream in(file);
        if (!in) {
            error = "cannot read the capture " + file;
            return false;
        }
        std::string line;
        size_t number = 0;
        // Leads a later serial event back to its open. It holds indexes rather than pointers
        // because mConnects still grows and may move its elements.
        std::map<int, size_t> connectOfHandle;
        bool searchPending = false;  // the last connect is a search that has not opened yet
        size_t frame = 0, frameLeft = 0;
        bool frameSeen = false;
        try {
            while (std::getline(in, line)) {
                ++number;
                // Blank lines are skipped but counted, so the number in an error message is the
                // line number in the file.
                if (line.empty()) continue;
                const nlohmann::json j = nlohmann::json::parse(line);
                if (number == 1) {
                    if (j.value("format", "") != "zorvel-hid-capture" ||
                        intField(j, "version", 0) != 1) {
                        error = file + " is not a capture of format zorvel-hid-capture 1";
                        return false;
                    }
                    continue;
                }
                const std::string event = j.at("event").get<std::string>();
                if (event == "enumerate") {
                    RecordedConnect c;
                    c.search = true;
                    c.afterWrite = mWrites.size();
                    mConnects.push_back(c);
                    searchPending = true;
                } else if (event == "open") {
                    // An open that follows a search completes the search's entry instead of adding
                    // its own, since the replay path is opened once for both. Enumerate then open
                    // gives one connect; enumerate, write, open gives two, the first of them a
                    // search that found nothing.
                    if (!searchPending) {
                        RecordedConnect c;
                        c.afterWrite = mWrites.size();
                        mConnects.push_back(c);
                    }
                    searchPending = false;
                    RecordedConnect& c = mConnects.back();
                    c.ok = j.at("ok").get<bool>();
                    if (c.ok) {
                        c.handle = intField(j, "handle");
                        connectOfHandle[c.handle] = mConnects.size() - 1;
                    } else {
                        c.err = intField(j, "errno", ENODEV);
                    }
                } else if (event == "serial") {
                    searchPending = false;
                    const auto it = connectOfHandle.find(intField(j, "handle"));
                    // A serial read that failed, or one for a handle without a recorded successful
                    // open, leaves the connect without a serial number.
                    if (it != connectOfHandle.end() && j.at("ok").get<bool>()) {
                        mConnects[it->second].hasSerial = true;
                        mConnects[it->second].serial = j.at("serial").get<std::string>();
                    }
                } else if (event == "write") {
                    searchPending = false;
                    RecordedWrite w;
                    if (!parseHex(j.at("data").get<std::string>(), w.data))
                        throw std::runtime_error("bad hex data");
                    w.result = intField(j, "result");
                    w.err = intField(j, "errno", 0);
                    if (w.result < 0) w.kind = recordedErrorKind(j, w.err);
                    // Reports of one frame follow each other (they are written under one
                    // hold of the link): the frame's length in its first report tells how
                    // many bytes follow. A report's length byte is believed only as far as
                    // the recorded report holds bytes.
                    const size_t n =
                        w.data.size() >= 3
                            ? std::min<size_t>({w.data[1], size_t{59}, w.data.size() - 3})
                            : 0;
                    // frameLeft counts the bytes of the current frame still to come; at zero this
                    // report begins a new frame.
                    if (frameLeft == 0) {
                        w.startsFrame = true;
                        // Frames are numbered from 0, so the first one does not advance the
                        // counter.
                        if (frameSeen) ++frame;
                        frameSeen = true;
                        // Four data bytes are needed to reach the length field at bytes 5 and 6 of
                        // the report. The mask drops bit 0x10, so a header byte with or without
                        // that bit is accepted.
                        const bool header = n >= 4 && (w.data[3] & 0xEF) == race::kHeaderByte &&
                                            w.data[1] != race::kFactoryResetMark0;
                        // The length field leaves out the first four bytes of the frame. A length
                        // of 64 makes 68 bytes: with 59 in this report, 9 are left for the next. A
                        // report without a header counts as a frame of its own.
                        const size_t total = header ? 4u + race::le16(w.data.data() + 5) : n;
                        frameLeft = total > n ? total - n : 0;
                    } else {
                        // Stops at zero, as the unsigned subtraction would wrap if a report
                        // carried more than the frame still needs.
                        frameLeft = frameLeft > n ? frameLeft - n : 0;
                    }
                    w.frame = frame;
                    mWrites.push_back(std::move(w));
                } else if (event == "read") {
                    searchPending = false;
                    RecordedRead r;
                    r.result = intField(j, "result");
                    r.err = intField(j, "errno", 0);
                    if (r.result < 0) r.kind = recordedErrorKind(j, r.err);
                    r.handle = intField(j, "handle");
                    r.afterWrite = mWrites.size();
                    // Only a successful read needs data; a failed one may come without the field.
                    if (r.result >= 0 && !parseHex(j.at("data").get<std::string>(), r.data))
                        throw std::runtime_error("bad hex data");
                    mReads.push_back(std::move(r));
                } else if (event != "close") {
                    // Events of later versions that do not change the traffic are skipped.
                }
            }
        } catch (const std::exception& e) {
            // JSON errors and the field errors thrown above end up here alike, with the line being
            // handled when they were thrown.
            error = simFormat("%s: line %zu: %s", file.c_str(), number, e.what());
            return false;
        }
        if (number == 0) {
            error = file + " is empty";
            return false;
        }
        return true;
    }

    std::unique_ptr<IHidDevice> open();

    int read(int handle, uint8_t* buf, size_t length, int& err, HidErrorKind& kind) {
        std::lock_guard<std::mutex> lock(mMutex);
        kind = HidErrorKind::None;
        // Only the handle of the latest successful open is alive. An older one gets Gone even
        // while the device is present again, as the file of an unplugged device would.
        if (mDiverged || handle != mLiveHandle || mDead) {
            err = ENODEV;
            kind = HidErrorKind::Gone;
            return -1;
        }
        // Answers to a handle the library has already given up are not asked for again.
        while (mReadPos < mReads.size() && mReads[mReadPos].handle < handle) ++mReadPos;
        // Holds an answer back until the library has written what came before it: one recorded
        // after 3 reports is not served while mWritesDone is 2, and the poll gets an empty report
        // instead.
        if (mReadPos < mReads.size() && mReads[mReadPos].handle == handle &&
            mReads[mReadPos].afterWrite <= mWritesDone) {
            const RecordedRead& r = mReads[mReadPos++];
            ++mReadsServed;
            if (r.result < 0) {
                err = r.err;
                kind = r.kind;
                // Other recorded errors are served once and reading goes on; only Gone ends the
                // handle.
                if (r.kind == HidErrorKind::Gone) mDead = true;
                return r.result;
            }
            // A buffer shorter than the recorded report gets its beginning; the rest is not kept
            // for the next read.
            const size_t n = std::min(length, r.data.size());
            std::memcpy(buf, r.data.data(), n);
            err = 0;
            return static_cast<int>(n);
        }
        // An empty poll returns at once, without waiting: the report id followed by zeros, so the
        // data length reads as 0.
        const size_t n = std::min(length, race::kInputReportSize);
        std::memset(buf, 0, n);
        if (n) buf[0] = race::kInputReportId;
        err = 0;
        return static_cast<int>(n);
    }

    int write(int handle, const uint8_t* buf, size_t length, int& err, HidErrorKind& kind) {
        std::lock_guard<std::mutex> lock(mMutex);
        kind = HidErrorKind::Gone;  // the replay's own failures: a divergence ends the device
        if (mDiverged) {
            err = ENODEV;
            return -1;
        }
        const Bytes actual(buf, buf + length);
        if (mWritesDone >= mWrites.size()) {
            // Beyond the end nothing recorded tells whether the report starts a frame, so it is
            // decoded as if it did.
            divergeLocked(
                simFormat("replay %s: output report %zu is not in the recording (it ends after %zu "
                          "reports); the library wrote %s: %s",
                          mPath.c_str(), mWritesDone, mWrites.size(),
                          describeReport(actual, true).c_str(), spacedHex(actual).c_str()));
            err = ENODEV;
            return -1;
        }
        const RecordedWrite& w = mWrites[mWritesDone];
        // Compares whole reports, so a different length or different padding counts as a
        // divergence too.
        if (w.data != actual) {
            // Both sides are decoded with the recorded frame position, so that the two
            // descriptions can be compared.
            divergeLocked(simFormat(
                "replay %s: output report %zu (frame %zu) differs from the recording: expected "
                "%s: %s; the library wrote %s: %s",
                mPath.c_str(), mWritesDone, w.frame, describeReport(w.data, w.startsFrame).c_str(),
                spacedHex(w.data).c_str(), describeReport(actual, w.startsFrame).c_str(),
                spacedHex(actual).c_str()));
            err = ENODEV;
            return -1;
        }
        // A write recorded as failed is matched as well and moves the clock; this may release
        // answers and the next open.
        ++mWritesDone;
        err = w.err;
        kind = w.result < 0 ? w.kind : HidErrorKind::None;
        // A failure on an older handle must not end the one that is alive now.
        if (w.result < 0 && w.kind == HidErrorKind::Gone && handle == mLiveHandle) mDead = true;
        return w.result;
    }

    bool serial(int handle, std::string& out) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDiverged || handle != mLiveHandle || mDead || !mLiveSerial) return false;
        out = *mLiveSerial;
        return true;
    }

    bool finished() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Answers left unread do not hold the end back. mLiveHandle is 0 until an open succeeds,
        // so a recording whose opens all failed does not end this way; one more open makes it
        // diverge, and the open after that starts over.
        return mDiverged ||
               (mWritesDone == mWrites.size() && mConnectPos == mConnects.size() && mLiveHandle);
    }

    ReplayOutcome outcome() {
        std::lock_guard<std::mutex> lock(mMutex);
        ReplayOutcome o;
        // Only sessions that were loaded get into the registry, so this holds for each session
        // asked.
        o.loaded = true;
        o.diverged = mDiverged;
        o.divergence = mDivergence;
        o.writesMatched = mWritesDone;
        o.writesRecorded = mWrites.size();
        o.readsServed = mReadsServed;
        o.readsRecorded = mReads.size();
        o.opensServed = mConnectPos;
        o.opensRecorded = mConnects.size();
        return o;
    }

  private:
    // The caller holds mMutex and has found mDiverged false, so the message of the first
    // divergence is not overwritten.
    void divergeLocked(const std::string& message) {
        mDiverged = true;
        mDivergence = message;
        simLog(kTag, message);
    }

    const std::string mPath;
    std::vector<RecordedWrite> mWrites;
    std::vector<RecordedRead> mReads;
    std::vector<RecordedConnect> mConnects;

    std::mutex mMutex;
    size_t mWritesDone = 0;
    size_t mReadPos = 0;
    size_t mReadsServed = 0;
    size_t mConnectPos = 0;
    int mLiveHandle = 0;  // recorded handle id of the open the library holds
    bool mDead = false;   // that handle has seen the device go away
    // Points into mConnects, or null if the live open has no recorded serial number.
    const std::string* mLiveSerial = nullptr;
    bool mDiverged = false;
    std::string mDivergence;
};

// Carries the handle id of the recording, by which the session tells a live handle from an old
// one. Its share of the session keeps that usable after resetReplay(). The last error is kept for
// each handle, and reading the serial number leaves it alone.
class ReplayHandle : public IHidDevice {
  public:
    ReplayHandle(std::shared_ptr<ReplaySession> session, int handle)
        : mSession(std::move(session)), mHandle(handle) {}
    int getInputReport(uint8_t* buf, size_t length) override {
        return mSession->read(mHandle, buf, length, mLastError, mLastKind);
    }
    int sendOutputReport(const uint8_t* buf, size_t length) override {
        return mSession->write(mHandle, buf, length, mLastError, mLastKind);
    }
    bool serialNumber(std::string& utf8) override { return mSession->serial(mHandle, utf8); }
    int lastError() const override { return mLastError; }
    HidErrorKind lastErrorKind() const override { return mLastKind; }

  private:
    std::shared_ptr<ReplaySession> mSession;
    const int mHandle;
    int mLastError = 0;
    HidErrorKind mLastKind = HidErrorKind::None;
};

// Defined after ReplayHandle because it creates one. Failures are told through errno, as no handle
// exists yet to ask.
std::unique_ptr<IHidDevice> ReplaySession::open() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDiverged) {
        errno = ENODEV;
        return nullptr;
    }
    if (mConnectPos >= mConnects.size()) {
        divergeLocked(simFormat(
            "replay %s: the library opens the device once more after output report %zu; the "
            "recording has no further open",
            mPath.c_str(), mWritesDone));
        errno = ENODEV;
        return nullptr;
    }
    const RecordedConnect& c = mConnects[mConnectPos];
    if (c.afterWrite != mWritesDone) {
        // The library is early if it still owes reports: a recorded open after report 5, tried
        // after 3, names report 3 (counted from 0) as the one expected first.
        const bool early = mWritesDone < mWrites.size() && c.afterWrite > mWritesDone;
        divergeLocked(simFormat(
            "replay %s: the library opens the device after output report %zu; the recording "
            "opens it after output report %zu%s%s",
            mPath.c_str(), mWritesDone, c.afterWrite, early ? ", expected first " : "",
            early ? (describeReport(mWrites[mWritesDone].data, mWrites[mWritesDone].startsFrame) +
                     ": " + spacedHex(mWrites[mWritesDone].data))
                        .c_str()
                  : ""));
        errno = ENODEV;
        return nullptr;
    }
    // Moves on for a recorded failure too, so that the next attempt meets the next recorded open.
    ++mConnectPos;
    if (!c.ok) {
        errno = c.err;
        return nullptr;
    }
    // From here on reads through an earlier handle fail, and the dead mark of the previous
    // connection is gone.
    mLiveHandle = c.handle;
    mDead = false;
    mLiveSerial = c.hasSerial ? &c.serial : nullptr;
    return std::make_unique<ReplayHandle>(shared_from_this(), c.handle);
}

// Guards the registry. It is taken before a session's own mutex (finished() and outcome() run
// under it), so code holding a session's mutex must not take this one.
std::mutex gSessionsMutex;
std::map<std::string, std::shared_ptr<ReplaySession>>& sessions() {
    // Allocated once and never freed, so it stays valid for code that runs while static objects
    // are destroyed.
    static auto* map = new std::map<std::string, std::shared_ptr<ReplaySession>>();
    return *map;
}

}  // namespace

std::unique_ptr<IHidDevice> openReplay(const std::string& path) {
    std::shared_ptr<ReplaySession> session;
    {
        std::lock_guard<std::mutex> lock(gSessionsMutex);
        auto& slot = sessions()[path];
        // The reference stays valid while other entries are added, and a new path yields an empty
        // slot. Loading under the lock keeps two threads from each starting a replay of the same
        // path.
        if (!slot || slot->finished()) {
            auto fresh = std::make_shared<ReplaySession>(path);
            std::string error;
            if (!fresh->load(error)) {
                simLog(kTag, "replay " + path + ": " + error);
                // Removes the empty slot or the finished session; slot dangles from here on, so
                // the function has to return.
                sessions().erase(path);
                // Set last, so that the calls before it cannot overwrite it.
                errno = ENOENT;
                return nullptr;
            }
            slot = fresh;
        }
        session = slot;
    }
    // Runs without the registry lock; the local share keeps the session alive if the path is reset
    // meanwhile.
    return session->open();
}

ReplayOutcome replayOutcome(const std::string& path) {
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    const auto it = sessions().find(path);
    return it == sessions().end() ? ReplayOutcome{} : it->second->outcome();
}

void resetReplay(const std::string& path) {
    std::lock_guard<std::mutex> lock(gSessionsMutex);
    // Handles that are still open keep their share and go on in the old session.
    sessions().erase(path);
}
