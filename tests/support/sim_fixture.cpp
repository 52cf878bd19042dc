#include "support/sim_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "libLinker/common/timing.h"
#include "race/race_wire.h"
#include "sim/sim_backend.h"
#include "sim/sim_registry.h"

namespace {

// The process id separates test programs that run side by side, the atomic counter separates
// fixtures within one: fx4711-1, then fx4711-2.
std::string uniqueLabel() {
    static std::atomic<unsigned> counter{0};
    return "fx" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// ZORVEL_TEST_CLOCK_STRETCH=F runs a compressed clock F times slower (never slower than real
// time): for hosts whose short waits last longer than Linux's, such as Wine.
double stretched(double scale) {
    const char* text = std::getenv("ZORVEL_TEST_CLOCK_STRETCH");
    const double factor = text ? std::atof(text) : 1.0;
    // The negated comparison also catches NaN. Text that is not a number gives 0 and leaves the
    // scale alone, too. A scale of 0.02 becomes 0.1 with factor 5, and stops at 1.0 with factor
    // 100.
    if (scale >= 1.0 || !(factor > 1.0)) return scale;
    return std::min(1.0, scale * factor);
}

}  // namespace

SimFixture::SimFixture(const std::string& model, const std::string& knobs, double timeScale)
    : mPreviousScale(zorvel::timing::timeScale()) {
    mPath = "sim:" + model + "?id=" + uniqueLabel() + (knobs.empty() ? "" : "&" + knobs);
    std::string error;
    mDevice = SimRegistry::instance().deviceFor(mPath, &error);
    if (!mDevice) throw std::invalid_argument(error);
    mDevice->recordFrames(SimDevice::kRecordAll);  // the tests read what the device received
    zorvel::timing::setTimeScale(stretched(timeScale));
}

SimFixture::SimFixture(const SimDeviceConfig& config, double timeScale)
    : mPreviousScale(zorvel::timing::timeScale()) {
    mPath = std::string("sim:") + simModelName(config.model) + "?id=" + uniqueLabel();
    mDevice = SimRegistry::instance().create(config, mPath);
    if (!mDevice)
        throw std::invalid_argument("the simulated device for " + mPath +
                                    " could not be created (see its log line)");
    mDevice->recordFrames(SimDevice::kRecordAll);
    zorvel::timing::setTimeScale(stretched(timeScale));
}

// Fixtures that overlap must end in reverse order of creation, or the scale put back is not the
// one from before the first.
SimFixture::~SimFixture() { zorvel::timing::setTimeScale(mPreviousScale); }

std::string SimFixture::flashDifference(SimRole role, const std::vector<uint8_t>& image) const {
    std::vector<uint8_t> expected = image;
    // Rounds up to whole pages: with 4096-byte pages, an image of 5000 bytes is compared as 8192,
    // the last 3192 of them expected as 0xFF. An empty image compares nothing and gives the empty
    // result.
    expected.resize((image.size() + kSimFlashPageSize - 1) / kSimFlashPageSize * kSimFlashPageSize,
                    0xFF);
    const uint32_t start = mDevice->partition(role).address;
    const std::vector<uint8_t> held =
        mDevice->readFlash(role, start, static_cast<uint32_t>(expected.size()));
    size_t firstDiff = expected.size();
    size_t pages = 0;
    for (size_t page = 0; page < expected.size(); page += kSimFlashPageSize) {
        for (size_t i = page; i < page + kSimFlashPageSize; ++i) {
            if (held[i] == expected[i]) continue;
            firstDiff = std::min(firstDiff, i);
            ++pages;
            // One mismatch is enough to count the page; going on would count it once per differing
            // byte.
            break;
        }
    }
    if (pages == 0) return "";
    return std::to_string(pages) + " of " + std::to_string(expected.size() / kSimFlashPageSize) +
           " pages differ from the image, the first at partition offset " +
           std::to_string(firstDiff);
}

void SimFixture::editFaults(const std::function<void(SimFaults&)>& edit) {
    SimFaults f = mDevice->faults();
    edit(f);
    // Writes the whole set back, so a fault switch changed elsewhere since the read above is
    // overwritten.
    mDevice->setFaults(f);
}

bool SimFixture::waitUntil(const std::function<bool()>& pred, double libraryMs) {
    const int64_t deadline = zorvel::timing::nowMs() + static_cast<int64_t>(libraryMs);
    while (!pred()) {
        // Asks once more, so a condition that came true since the check above still counts.
        if (zorvel::timing::nowMs() > deadline) return pred();
        zorvel::timing::sleepMs(2);
    }
    return true;
}

bool SimRawLink::reopen() {
    // The new handle is opened before the assignment releases the old one. The streams are emptied
    // so that half a frame from before is not joined to new data.
    mDevice = simHidBackend().open(mPath);
    mStreams[0].clear();
    mStreams[1].clear();
    return mDevice != nullptr;
}

int SimRawLink::sendReport(const Bytes& report) {
    if (!mDevice) return -1;
    Bytes padded = report;
    padded.resize(race::kOutputReportSize, 0);
    const int n = mDevice->sendOutputReport(padded.data(), padded.size());
    mLastError = n < 0 ? mDevice->lastError() : 0;
    return n;
}

bool SimRawLink::sendFrame(const Bytes& raw) {
    if (raw.empty()) return false;
    const uint8_t recipient = raw[0];
    // Byte 0 is the recipient and is repeated in each report, so the data starts at 1. With 59
    // data bytes per report, 121 raw bytes go out as 59, 59 and 2.
    for (size_t pos = 1; pos < raw.size(); pos += race::kHidMtu) {
        const size_t n = std::min<size_t>(race::kHidMtu, raw.size() - pos);
        Bytes report{race::kOutputReportId, static_cast<uint8_t>(n), recipient};
        report.insert(report.end(), raw.begin() + static_cast<long>(pos),
                      raw.begin() + static_cast<long>(pos + n));
        if (sendReport(report) < 0) return false;
    }
    return true;
}

bool SimRawLink::sendFactoryReset() {
    Bytes report{race::kOutputReportId};
    report.insert(report.end(), std::begin(race::kFactoryResetFrame),
                  std::end(race::kFactoryResetFrame));
    return sendReport(report) >= 0;
}

std::optional<SimRawLink::Bytes> SimRawLink::readReport() {
    if (!mDevice) return std::nullopt;
    Bytes report(race::kInputReportSize, 0);
    report[0] = race::kInputReportId;
    const int n = mDevice->getInputReport(report.data(), report.size());
    if (n < 0) {
        mLastError = mDevice->lastError();
        return std::nullopt;
    }
    mLastError = 0;
    report.resize(static_cast<size_t>(n));
    return report;
}

std::optional<SimRawLink::Bytes> SimRawLink::takeFrame(uint8_t recipient) {
    // Bit 7 alone picks the stream. The frame returned carries the recipient asked for, not the
    // byte that was received.
    Bytes& s = mStreams[recipient >> 7];
    while (!s.empty()) {
        const uint8_t first = s[0];
        if (first != race::kHeaderByte && first != (race::kHeaderByte | race::kChannelFlagFota)) {
            // Drops one byte at a time until a possible frame start is in front, which finds the
            // next frame after stray bytes.
            s.erase(s.begin());
            ++mNoiseSkipped;
            continue;
        }
        if (s.size() < 4) return std::nullopt;
        // Bytes 2 and 3 hold the length of what follows the 4-byte header: 02 00 gives a total of
        // 6. An incomplete frame stays in the stream for a later call.
        const size_t total = race::le16(&s[2]) + 4u;
        if (s.size() < total) return std::nullopt;
        Bytes frame{recipient};
        frame.insert(frame.end(), s.begin(), s.begin() + static_cast<long>(total));
        s.erase(s.begin(), s.begin() + static_cast<long>(total));
        return frame;
    }
    return std::nullopt;
}

std::optional<SimRawLink::Bytes> SimRawLink::readFrame(double libraryMs) {
    const int64_t deadline = zorvel::timing::nowMs() + static_cast<int64_t>(libraryMs);
    while (true) {
        // Buffered frames are handed out before another report is read, since one report can
        // complete several.
        for (uint8_t r : {race::kRecipientLocal, race::kRecipientDongle}) {
            if (auto f = takeFrame(r)) return f;
        }
        const auto report = readReport();
        if (!report) return std::nullopt;
        if (report->size() >= 3 && (*report)[1] != 0) {
            mDataReports.push_back(*report);
            // Checked before the normal path, because the mark stands where size and recipient
            // usually are and would be taken for stream data.
            if ((*report)[1] == race::kFactoryResetMark0 &&
                (*report)[2] == race::kFactoryResetMark1) {
                return Bytes(report->begin(), report->begin() + 8);
            }
            // The size byte may claim more than the report holds behind its 3-byte header.
            const size_t n = std::min<size_t>((*report)[1], report->size() - 3);
            Bytes& s = mStreams[(*report)[2] >> 7];
            s.insert(s.end(), report->begin() + 3, report->begin() + 3 + static_cast<long>(n));
            continue;
        }
        // Reached only after a report without data; reports with data are read on even past the
        // deadline.
        if (zorvel::timing::nowMs() > deadline) return std::nullopt;
        zorvel::timing::sleepMs(1);
    }
}

std::vector<uint8_t> simHex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    // Digits are paired after everything else is removed, so "5 A0" gives 5A, and an odd last
    // digit is dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}
