#pragma once
// HID framing. Going out, a raw frame becomes output reports: id 0x06, data length, recipient
// byte, data, zero padding (the factory-reset frame travels as id 0x06 and its six bytes).
// Coming in, the data of each input report is appended to the byte stream of its recipient (the
// device on the link, or the device behind the dongle: bit 7 of the recipient byte), and every
// complete HCI event, ACL packet or RACE frame found there is queued, prefixed with the
// recipient byte of the report that completed it. Noise costs one discarded byte.
//
// Input reports are untrusted: a report shorter than its length byte claims, or a stream whose
// length fields lie, never makes the transport read or write outside the bytes it holds.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "libLinker/abstract_transport.h"

class HidTransport : public AbstractTransport {
  public:
    HidTransport();

    bool parseTxDataToPacket(const std::vector<uint8_t>& raw, uint32_t mtu) override;
    bool parseRxReport(const std::vector<uint8_t>& report) override;
    int getTxPacketQueueSize() override;
    int getRxPacketQueueSize() override;
    std::vector<uint8_t> getTxPacket() override;
    std::vector<uint8_t> getRxPacket() override;
    void popTxPacket() override;
    void popRxPacket() override;
    bool clearTxPacketQueue() override;
    bool clearRxPacketQueue() override;
    bool pushTxPacket(const std::vector<uint8_t>& report) override;
    bool pushRxPacket(const std::vector<uint8_t>& frame) override;

    // Frame limits of the receive streams.
    static constexpr size_t kAclMaxBodyLength = 1995;
    static constexpr size_t kRaceMinFrameLength = 6;
    static constexpr size_t kRaceMaxFrameLength = 2000;
    // The factory-reset answer is delivered as the first bytes of its report.
    static constexpr size_t kFactoryResetAnswerSize = 8;

  private:
    using Stream = std::deque<uint8_t>;
    enum class Step { Frame, NeedMore, Discarded };

    Step parseHciEvent(Stream& stream);
    Step parseAcl(Stream& stream);
    Step parseRace(Stream& stream);
    void discardFirst(Stream& stream, const char* noiseLine);
    Step takeFrame(Stream& stream, size_t total);

    std::string mName = "HidTransport";
    Stream mLocalStream;
    Stream mRelayStream;
    uint8_t mCurrentRecipient = 0x00;
};
