/*
 * Cuts outgoing frames into equal-sized output reports and rebuilds incoming frames from the data
 * bytes of input reports. parseTxDataToPacket fills the transmit queue; parseRxReport appends to
 * one of two byte streams and walks it, and each frame the header parsers accept leaves through
 * takeFrame and pushRxPacket into the receive queue. Consumers read the front of a queue and pop
 * it in a separate call. mTxLock guards the transmit queue, while mRxLock guards the receive
 * queue, both streams and the current recipient.
 */
#include "libLinker/hid_transport.h"

#include <algorithm>
#include <exception>

#include "libLinker/log/log_format.h"
#include "race/race_wire.h"

namespace {
constexpr uint8_t kHciEventIndicator = 0x04;
constexpr uint8_t kAclIndicator = 0x02;
// Event codes the HCI event parser accepts.
bool isKnownHciEvent(uint8_t code) { return code == 0x0E || code == 0x0F || code == 0xFF; }
constexpr uint8_t kAclHandle0 = 0x00;
constexpr uint8_t kAclHandle1 = 0x0F;
// These bytes alone mark the start of a RACE frame: parseRace checks no other header byte, only
// the length, so a noise byte with one of these values is judged by its length field.
bool isRaceHeader(uint8_t b) { return b == 0x05 || b == 0x15 || b == 0x07; }
constexpr uint8_t kRelayBit = 0x80;
}  // namespace

HidTransport::HidTransport() = default;

// raw[0] is the recipient and the rest is data. With mtu 59 and 121 bytes in raw, n is 120, so two
// reports carry 59 bytes, a third carries 2, and each is 62 bytes long. A raw frame holding only
// the recipient queues nothing and still returns true.
bool HidTransport::parseTxDataToPacket(const std::vector<uint8_t>& raw, uint32_t mtu) {
    // The length travels in a single byte, hence the limit of 0xFF; a zero mtu would divide by
    // zero below.
    if (raw.empty() || mtu == 0 || mtu > 0xFF) return false;
    const uint8_t recipient = raw[0];
    const size_t n = raw.size() - 1;
    const size_t full = n / mtu;
    const size_t rest = n % mtu;
    const size_t reportSize = static_cast<size_t>(mtu) + 3;

    // Reports are built before mTxLock is taken, so the lock is held only while they are moved
    // into the queue.
    std::vector<std::vector<uint8_t>> reports;
    reports.reserve(full + 1);
    for (size_t i = 0; i < full; ++i) {
        std::vector<uint8_t> report;
        report.reserve(reportSize);
        report.push_back(race::kOutputReportId);
        report.push_back(static_cast<uint8_t>(mtu));
        report.push_back(recipient);
        // The 1 skips the recipient byte: with mtu 59 the second report starts at raw[60].
        const auto from = raw.begin() + 1 + static_cast<std::ptrdiff_t>(i * mtu);
        report.insert(report.end(), from, from + mtu);
        reports.push_back(std::move(report));
    }
    if (rest > 0) {
        // Allocated at full size and zeroed, so the last report is as long as the others and its
        // length byte tells data from padding.
        std::vector<uint8_t> report(reportSize, 0);
        report[0] = race::kOutputReportId;
        if (recipient != race::kFactoryResetMark0) {
            report[1] = static_cast<uint8_t>(rest);
            report[2] = recipient;
            std::copy(raw.end() - static_cast<std::ptrdiff_t>(rest), raw.end(), report.begin() + 3);
        } else {
            // The factory-reset frame goes without length and recipient bytes.
            const size_t count = std::min(raw.size(), reportSize - 1);
            // Here raw[0] is part of the frame, so the copy starts there; count keeps it inside
            // the report when raw is longer.
            std::copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(count),
                      report.begin() + 1);
        }
        reports.push_back(std::move(report));
    }
    // All reports of one frame are queued in one hold, so frames sent from two threads never
    // interleave in the queue.
    try {
        std::lock_guard<std::mutex> lock(mTxLock);
        for (auto& report : reports) mTxPacketQueue.push_back(std::move(report));
    } catch (const std::exception& e) {
        mLogHolder->log(mName, e.what());
        return false;
    }
    return true;
}

// Drops exactly one byte, so the next pass tries the byte behind it as a frame start. A null
// noiseLine drops it silently. The stream must not be empty.
void HidTransport::discardFirst(Stream& stream, const char* noiseLine) {
    if (noiseLine) mLogHolder->log(mName, noiseLine);
    stream.pop_front();
}

// An incomplete frame stays in the stream untouched, so later reports can finish it. total
// includes the header bytes.
HidTransport::Step HidTransport::takeFrame(Stream& stream, size_t total) {
    if (stream.size() < total) return Step::NeedMore;
    const auto end = stream.begin() + static_cast<std::ptrdiff_t>(total);
    std::vector<uint8_t> frame(stream.begin(), end);
    stream.erase(stream.begin(), end);
    pushRxPacket(frame);
    return Step::Frame;
}

// Byte 2 counts the bytes after the three-byte header: 04 0E 04 makes a frame of 7 bytes. The
// event code is checked first, so noise is dropped without waiting for a length.
HidTransport::Step HidTransport::parseHciEvent(Stream& stream) {
    if (stream.size() > 1 && !isKnownHciEvent(stream[1])) {
        discardFirst(stream, "<<Noise?>> parsing_hci_event");
        return Step::Discarded;
    }
    if (stream.size() < 3) return Step::NeedMore;
    return takeFrame(stream, static_cast<size_t>(stream[2]) + 3);
}

HidTransport::Step HidTransport::parseAcl(Stream& stream) {
    if (stream.size() > 2 && (stream[1] != kAclHandle0 || stream[2] != kAclHandle1)) {
        discardFirst(stream, "<<Noise?>> parsing_acl");
        return Step::Discarded;
    }
    if (stream.size() < 5) return Step::NeedMore;
    // Low byte first: CB 07 is 1995 and still accepted, CC 07 is 1996 and discarded. Without the
    // limit a false length of up to 65535 would hold back the frames behind it while the stream
    // waited for that many bytes.
    const size_t length = static_cast<size_t>(stream[3]) + size_t{256} * stream[4];
    if (length > kAclMaxBodyLength) {
        discardFirst(stream, "<<Noise?>> ACL lenght > 2000");
        return Step::Discarded;
    }
    if (length == 0) {
        discardFirst(stream, "<<Noise?>> ACL body_len == 0");
        return Step::Discarded;
    }
    return takeFrame(stream, length + 5);
}

HidTransport::Step HidTransport::parseRace(Stream& stream) {
    if (stream.size() < 4) return Step::NeedMore;
    // The length field counts what follows the first four bytes, so a field of 2 gives the
    // smallest accepted frame, 6 bytes, and 1996 the largest, 2000.
    const size_t total = static_cast<size_t>(stream[2]) + size_t{256} * stream[3] + 4;
    if (total > kRaceMaxFrameLength) {
        discardFirst(stream, nullptr);
        return Step::Discarded;
    }
    if (total < kRaceMinFrameLength) {
        discardFirst(stream, "<<Noise?>> RACE lenght < 6, wrong format");
        return Step::Discarded;
    }
    return takeFrame(stream, total);
}

// Returns true when at least one frame was completed; one report may complete several, or only add
// to an unfinished one.
bool HidTransport::parseRxReport(const std::vector<uint8_t>& report) {
    // Held for the whole walk, and taken again by pushRxPacket further down, which is why this
    // mutex must be recursive.
    std::lock_guard<std::recursive_mutex> lock(mRxLock);
    if (report.size() < 3) return false;  // no length and recipient: nothing to take
    mCurrentRecipient = report[2];
    // This answer has no length and recipient bytes; its marks stand in their place. It must be
    // caught before report[1] is used as a length, and it leaves both streams as they were.
    if (report[1] == race::kFactoryResetMark0 && report[2] == race::kFactoryResetMark1) {
        const size_t count = std::min(report.size(), kFactoryResetAnswerSize);
        return pushRxPacket(std::vector<uint8_t>(
            report.begin(), report.begin() + static_cast<std::ptrdiff_t>(count)));
    }
    // Never more than the report holds, whatever its length byte says.
    const size_t n = std::min(static_cast<size_t>(report[1]), report.size() - 3);
    // Separate streams keep the halves of a frame together when reports of the two devices
    // alternate.
    Stream& stream = (mCurrentRecipient & kRelayBit) ? mRelayStream : mLocalStream;
    stream.insert(stream.end(), report.begin() + 3,
                  report.begin() + 3 + static_cast<std::ptrdiff_t>(n));

    bool completed = false;
    // Each pass removes at least one byte or ends the loop, so the walk terminates. A single
    // leftover byte waits for the next report.
    while (stream.size() >= 2) {
        Step step;
        const uint8_t first = stream[0];
        if (first == kHciEventIndicator) {
            step = parseHciEvent(stream);
        } else if (first == kAclIndicator) {
            step = parseAcl(stream);
        } else if (isRaceHeader(first)) {
            step = parseRace(stream);
        } else {
            stream.pop_front();
            step = Step::Discarded;
        }
        if (step == Step::Frame) completed = true;
        // A discarded noise byte does not end the walk: a frame already complete behind it
        // would otherwise wait for the device's next report.
        if (step == Step::NeedMore) break;
    }
    return completed;
}

int HidTransport::getTxPacketQueueSize() {
    std::lock_guard<std::mutex> lock(mTxLock);
    return static_cast<int>(mTxPacketQueue.size());
}

int HidTransport::getRxPacketQueueSize() {
    std::lock_guard<std::recursive_mutex> lock(mRxLock);
    return static_cast<int>(mRxPacketQueue.size());
}

// Returns a copy and leaves the report queued until popTxPacket, so a report that could not be
// sent can be fetched again. An empty vector means an empty queue. The lock is released between
// the two calls, so the pair relies on a single consumer.
std::vector<uint8_t> HidTransport::getTxPacket() {
    try {
        std::lock_guard<std::mutex> lock(mTxLock);
        if (mTxPacketQueue.empty()) return {};
        return mTxPacketQueue.front();
    } catch (const std::exception& e) {
        mLogHolder->log(mName, e.what());
        return {};
    }
}

std::vector<uint8_t> HidTransport::getRxPacket() {
    try {
        std::lock_guard<std::recursive_mutex> lock(mRxLock);
        if (mRxPacketQueue.empty()) return {};
        return mRxPacketQueue.front();
    } catch (const std::exception& e) {
        mLogHolder->log(mName, e.what());
        return {};
    }
}

void HidTransport::popTxPacket() {
    std::lock_guard<std::mutex> lock(mTxLock);
    if (!mTxPacketQueue.empty()) mTxPacketQueue.pop_front();
}

void HidTransport::popRxPacket() {
    std::lock_guard<std::recursive_mutex> lock(mRxLock);
    if (!mRxPacketQueue.empty()) mRxPacketQueue.pop_front();
}

bool HidTransport::clearTxPacketQueue() {
    std::lock_guard<std::mutex> lock(mTxLock);
    mTxPacketQueue.clear();
    return true;
}

// The unfinished streams go too; otherwise the start of an old frame would swallow the first bytes
// received afterwards.
bool HidTransport::clearRxPacketQueue() {
    std::lock_guard<std::recursive_mutex> lock(mRxLock);
    mRxPacketQueue.clear();
    mLocalStream.clear();
    mRelayStream.clear();
    return true;
}

// Queues the report as given, without framing, so the caller passes a complete one including its
// ID.
bool HidTransport::pushTxPacket(const std::vector<uint8_t>& report) {
    try {
        std::lock_guard<std::mutex> lock(mTxLock);
        mTxPacketQueue.push_back(report);
        return true;
    } catch (const std::exception& e) {
        mLogHolder->log(mName, e.what());
        return false;
    }
}

bool HidTransport::pushRxPacket(const std::vector<uint8_t>& frame) {
    try {
        std::lock_guard<std::recursive_mutex> lock(mRxLock);
        mLogHolder->logf(mName, "[RXP %d] %s", static_cast<int>(frame.size()),
                         zorvel::hexPlain(frame).c_str());
        // Matches the answer parseRxReport passes on, whose marks sit behind the report ID; it is
        // queued without a recipient prefix.
        const bool factoryResetAnswer = frame.size() >= 3 && frame[1] == race::kFactoryResetMark0 &&
                                        frame[2] == race::kFactoryResetMark1;
        if (factoryResetAnswer) {
            mRxPacketQueue.push_back(frame);
        } else {
            std::vector<uint8_t> packet;
            packet.reserve(frame.size() + 1);
            packet.push_back(mCurrentRecipient);
            packet.insert(packet.end(), frame.begin(), frame.end());
            mRxPacketQueue.push_back(std::move(packet));
        }
        return true;
    } catch (const std::exception& e) {
        mLogHolder->log(mName, e.what());
        return false;
    }
}
