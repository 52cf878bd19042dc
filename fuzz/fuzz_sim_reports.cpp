// Arbitrary output reports fed to a simulated headset and a simulated earbud pair through the HID
// interface, every input report drained after each one. The first two bytes set fault switches
// (answer splitting, noise, garbling, short answers, busy bits); then records follow, each a
// control byte, a length byte and that many bytes, sent as:
//   mode 0  one output report of exactly those bytes (any size, any content);
//   mode 1  a RACE command (id, payload) framed and cut into output reports as the library does;
//   mode 2  the same wrapped in a relay frame for the partner (destination from the first bytes);
//   mode 3  a program command whose chunks carry a correct CRC-8 unless bit 3 says not.
// Control byte: bit 0 the device (headset, earbuds), bits 1-2 the mode, bit 3 the header byte
// (0x05 or 0x15), bit 4 the recipient (0x00 or 0x80), bits 5-7 the read buffer size.
// Reads use buffers of several sizes, down to one byte. A report the device hands out must fit the
// buffer and the report size, and a data report must not claim more data than a report holds.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fota/chunk_crc8.h"
#include "race/race_wire.h"
#include "sim/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kReadSizes[8] = {64, 1, 2, 3, 7, 63, 65, 200};

struct Target {
    std::shared_ptr<SimDevice> device;
    std::unique_ptr<IHidDevice> handle;
};

SimDeviceConfig configFor(SimModel model, const uint8_t* data, size_t size) {
    SimDeviceConfig c = SimDeviceConfig::defaults(model);
    c.rebootMs = 0;            // a commit's reboot is over at once: the next input goes on
    c.flashSize = 0x00400000;  // room for the partition; keeps whole-flash digests cheap
    if (size >= 1) c.faults.splitBytes = 1 + data[0] % race::kInputReportMaxData;
    if (size >= 2) {
        c.faults.noiseBytes = data[1] & 0x07;
        if (data[1] & 0x08) c.faults.garbleAnswers = {SimAnswerMatch::nthAnswer(3)};
        if (data[1] & 0x10) {
            c.faults.shortAnswers = {SimAnswerMatch::all()};
            c.faults.shortBytes = 1u + (data[1] >> 5);
        }
        if (data[1] & 0x20) c.faults.busyAnswers = {SimAnswerMatch::command(race::kIdPageProgram)};
    }
    return c;
}

void sendReport(Target& t, const Bytes& report) {
    if (!t.handle) return;
    // A buffer of exactly the report's size, so a read past its end is caught.
    std::unique_ptr<uint8_t[]> buf(report.empty() ? nullptr : new uint8_t[report.size()]);
    std::copy(report.begin(), report.end(), buf.get());
    const int n = t.handle->sendOutputReport(buf.get(), report.size());
    if (n > static_cast<int>(report.size())) __builtin_trap();
}

// A frame cut into output reports of the link's MTU, as the library sends it.
void sendFrame(Target& t, uint8_t recipient, const Bytes& frame) {
    for (size_t at = 0; at < frame.size(); at += race::kHidMtu) {
        const size_t n = std::min<size_t>(race::kHidMtu, frame.size() - at);
        Bytes report(race::kOutputReportSize, 0);
        report[0] = race::kOutputReportId;
        report[1] = static_cast<uint8_t>(n);
        report[2] = recipient;
        std::copy_n(frame.begin() + static_cast<long>(at), n, report.begin() + 3);
        sendReport(t, report);
    }
}

Bytes raceFrame(uint8_t header, uint16_t id, const uint8_t* payload, size_t size) {
    Bytes f{header, race::kTypeCommand};
    race::putLe16(f, static_cast<uint16_t>(2 + size));
    race::putLe16(f, id);
    f.insert(f.end(), payload, payload + size);
    return f;
}

void drain(Target& t, size_t readSize) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[readSize]);
    for (int i = 0; i < 256; ++i) {
        if (!t.handle) {
            t.handle = t.device->open();  // back from a reboot: a new handle, as the library does
            if (!t.handle) return;
        }
        const int n = t.handle->getInputReport(buf.get(), readSize);
        if (n < 0) {
            if (t.handle->lastError() == ENODEV) t.handle.reset();
            continue;
        }
        if (static_cast<size_t>(n) > readSize || static_cast<size_t>(n) > race::kInputReportSize) {
            __builtin_trap();
        }
        if (n < 3) {
            if (i >= 8) return;  // too small a buffer to tell an empty report: stop soon
            continue;
        }
        const bool factoryAnswer = buf[1] == race::kFactoryResetAnswerReport[1] &&
                                   buf[2] == race::kFactoryResetAnswerReport[2];
        if (buf[0] == race::kInputReportId && !factoryAnswer &&
            buf[1] > race::kInputReportMaxData) {
            __builtin_trap();
        }
        if (buf[1] == 0) return;  // nothing more is due
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    Target targets[2];
    targets[0].device =
        SimDevice::make(configFor(SimModel::Headset, data, size), "sim:headset?id=fuzz", error);
    targets[1].device =
        SimDevice::make(configFor(SimModel::Earbuds, data, size), "sim:earbuds?id=fuzz", error);
    for (Target& t : targets) {
        if (!t.device) __builtin_trap();
        t.handle = t.device->open();
    }

    size_t at = size < 2 ? size : 2;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        const uint8_t* body = data + at;
        at += length;

        Target& t = targets[control & 0x01];
        const uint8_t header =
            (control & 0x08) ? race::kHeaderByte | race::kChannelFlagFota : race::kHeaderByte;
        const uint8_t recipient = (control & 0x10) ? race::kRecipientDongle : race::kRecipientLocal;
        switch ((control >> 1) & 0x03) {
            case 0:
                sendReport(t, Bytes(body, body + length));
                break;
            case 1:
                if (length < 2) break;
                sendFrame(t, recipient, raceFrame(header, race::le16(body), body + 2, length - 2));
                break;
            case 2: {
                if (length < 4) break;
                const Bytes inner = raceFrame(header, race::le16(body + 2), body + 4, length - 4);
                Bytes relayPayload{body[0], body[1]};
                relayPayload.insert(relayPayload.end(), inner.begin(), inner.end());
                sendFrame(
                    t, recipient,
                    raceFrame(header, race::kIdRelay, relayPayload.data(), relayPayload.size()));
                break;
            }
            case 3: {
                // storage, chunk count (1-7), then per chunk an address and a data byte pattern.
                if (length < 2) break;
                const size_t chunks = 1 + body[1] % 7;
                Bytes payload{body[0], static_cast<uint8_t>(chunks)};
                for (size_t i = 0; i < chunks; ++i) {
                    const size_t o = 2 + 5 * i;
                    uint32_t address = 0x00100000 + static_cast<uint32_t>(i) * 0x100;
                    if (o + 4 <= length) address = race::le32(body + o);
                    Bytes chunk(race::kChunkDataSize, o + 4 < length ? body[o + 4] : 0x5A);
                    uint8_t crc = chunkCrc8(chunk.data(), chunk.size());
                    if (control & 0x08) crc ^= 0x01;
                    payload.push_back(crc);
                    race::putLe32(payload, address);
                    payload.insert(payload.end(), chunk.begin(), chunk.end());
                }
                sendFrame(t, recipient,
                          raceFrame(race::kHeaderByte | race::kChannelFlagFota,
                                    race::kIdPageProgram, payload.data(), payload.size()));
                break;
            }
        }
        drain(t, kReadSizes[(control >> 5) & 0x07]);
    }
    return 0;
}
