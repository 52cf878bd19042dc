// Arbitrary input reports fed to the HID transport: the input is a sequence of reports, each
// preceded by its size byte (any size, any content), alternately for both recipients as the
// bytes say. Every packet it delivers must fit the largest frame. The same bytes are then cut
// into output reports with an arbitrary data size per report.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libLinker/hid_transport.h"

namespace {
// Largest packet: a 2000-byte frame after its recipient byte.
constexpr size_t kMaxPacket = HidTransport::kRaceMaxFrameLength + 1;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HidTransport transport;
    size_t at = 0;
    while (at < size) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        const std::vector<uint8_t> report(data + at, data + at + length);
        at += length;
        transport.parseRxReport(report);
        while (transport.getRxPacketQueueSize() > 0) {
            const std::vector<uint8_t> packet = transport.getRxPacket();
            transport.popRxPacket();
            if (packet.empty() || packet.size() > kMaxPacket) __builtin_trap();
        }
    }

    if (size >= 2) {
        const uint32_t mtu = data[0];
        const std::vector<uint8_t> raw(data + 1, data + size);
        if (transport.parseTxDataToPacket(raw, mtu)) {
            while (transport.getTxPacketQueueSize() > 0) {
                if (transport.getTxPacket().size() != mtu + 3) __builtin_trap();
                transport.popTxPacket();
            }
        }
    }
    return 0;
}
