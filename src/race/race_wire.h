#pragma once
// Wire constants of the RACE protocol and of its HID carriage, shared by the library (which
// builds requests and parses answers) and the simulated devices (which do the reverse).

#include <cstddef>
#include <cstdint>

#include "ZorvelHidCoreLibCodes.h"

namespace race {

// HID reports.
constexpr uint8_t kOutputReportId = 0x06;
constexpr uint8_t kInputReportId = 0x07;
constexpr size_t kOutputReportSize = 62;  // id, length, recipient, 59 data bytes
constexpr size_t kInputReportSize = 64;   // id, length, recipient, up to 61 data bytes
constexpr uint32_t kHidMtu = 59;          // data bytes per output report
constexpr size_t kInputReportMaxData = kInputReportSize - 3;  // 61
constexpr uint16_t kHidVendorUsagePage = 0xFF13;  // usage page of the interface that speaks RACE

// Recipient byte (first byte of a raw frame and byte 2 of a report).
constexpr uint8_t kRecipientLocal = 0x00;
constexpr uint8_t kRecipientDongle = 0x80;

// Frame header: header byte, RACE type, length (2, LE: bytes after it), command id (2, LE).
constexpr uint8_t kHeaderByte = 0x05;
constexpr uint8_t kChannelFlagFota = 0x10;  // header byte 0x15
constexpr uint8_t kTypeCommand = 0x5A;
constexpr uint8_t kTypeResponse = 0x5B;
constexpr uint8_t kTypeNotification = 0x5C;
constexpr uint8_t kTypeIndication = 0x5D;
constexpr size_t kHeaderSize = 6;   // header byte, type, length (2), id (2)
constexpr size_t kStatusIndex = 6;  // status byte of an answer (frame without recipient)
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusBusyBit = 0x80;  // set in update answers while the device is busy

// Relay wrapping to the partner: header, 0x5A/0x5D, length, id 0x0D01, dst type, dst id, inner.
constexpr uint16_t kIdRelay = 0x0D01;
constexpr size_t kRelayPrefixSize = 8;

// Factory reset travels as a fixed frame and is answered by a fixed report.
constexpr uint8_t kFactoryResetFrame[6] = {0x40, 0x62, 0x01, 0x00, 0x01, 0x00};
constexpr uint8_t kFactoryResetMark0 = 0x40;
constexpr uint8_t kFactoryResetMark1 = 0x62;
constexpr uint16_t kFactoryResetOk = 0xACEC;
// The whole answer report: id, the two marks, a length of 2, the return code (LE). The transport
// hands up its first 8 bytes unparsed, so the return code sits at bytes 5-6 of that packet.
constexpr uint8_t kFactoryResetAnswerReport[7] = {kInputReportId,
                                                  kFactoryResetMark0,
                                                  kFactoryResetMark1,
                                                  0x02,
                                                  0x00,
                                                  static_cast<uint8_t>(kFactoryResetOk & 0xFF),
                                                  static_cast<uint8_t>(kFactoryResetOk >> 8)};
constexpr size_t kFactoryResetCodeOffset = 5;

// The MCU commits a custom partition only when the commit request carries this byte twice;
// the device refuses any other value.
constexpr uint8_t kMcuCommitConfirm = 0xA5;

// Command ids.
constexpr uint16_t kIdReadNv = 0x0A0C;
constexpr uint16_t kIdGetAgentChannel = 0x0CD4;
constexpr uint16_t kIdGetBattery = 0x0CD6;
constexpr uint16_t kIdGetAvailableDst = 0x0D00;
constexpr uint16_t kIdRhoDone = 0x0900;
constexpr uint16_t kIdFactoryReset = 0x1104;
constexpr uint16_t kIdMcuFwCommit = 0x1102;
constexpr uint16_t kIdMcuUpdateState = 0x1103;
constexpr uint16_t kIdFotaInquiry = 0x1C00;
constexpr uint16_t kIdCheckIntegrity = 0x1C01;
constexpr uint16_t kIdCommit = 0x1C02;
constexpr uint16_t kIdCancel = 0x1C03;  // also the device's cancel request and our stop answers
constexpr uint16_t kIdQueryState = 0x1C04;
constexpr uint16_t kIdWriteState = 0x1C06;
constexpr uint16_t kIdGetVersion = 0x1C07;
constexpr uint16_t kIdFotaStart = 0x1C08;
constexpr uint16_t kIdStartTransaction = 0x1C0A;
constexpr uint16_t kIdDualStartTransaction = 0x1C10;
constexpr uint16_t kIdDualCommit = 0x1C11;
constexpr uint16_t kIdDualQueryState = 0x1C12;
constexpr uint16_t kIdDualWriteState = 0x1C13;
constexpr uint16_t kIdDualFotaInquiry = 0x1C14;
constexpr uint16_t kIdFotaPing = 0x1C1B;
constexpr uint16_t kIdGetMmiState = 0x2C80;
constexpr uint16_t kIdGetSidetone = 0x2C83;
constexpr uint16_t kIdPageProgram = 0x0402;
constexpr uint16_t kIdPartitionErase = 0x0404;
constexpr uint16_t kIdPartitionSha256 = 0x0431;
constexpr uint16_t kIdDualPartitionErase = 0x0432;
constexpr uint16_t kIdPartitionEraseStatus = 0x0433;

// NV keys.
constexpr uint16_t kNvKeyProductName = 0x1002;
constexpr uint16_t kNvKeyDeviceType = 0xF2B0;
constexpr uint16_t kNvReadLength = 0x03E8;

// Module id of the sidetone level (payload of 0x2C83).
constexpr uint16_t kModuleSidetone = 0x0006;

// Program chunks: CRC-8, address (4, LE), 256 data bytes.
constexpr size_t kChunkDataSize = 256;
constexpr size_t kChunkWireSize = 261;

// FOTA states (published for clients as ZorvelUpdateState).
constexpr uint16_t kStatePartitionExamined = ZORVEL_UPDATE_STATE_PARTITION_EXAMINED;
constexpr uint16_t kStateErased = ZORVEL_UPDATE_STATE_ERASED;
constexpr uint16_t kStateProgramming = ZORVEL_UPDATE_STATE_PROGRAMMING;
constexpr uint16_t kStateImageReady = ZORVEL_UPDATE_STATE_IMAGE_READY;
constexpr uint16_t kStateCommitted = ZORVEL_UPDATE_STATE_COMMITTED;

// Answer layouts after the common check (indices into the frame without recipient byte; the
// status byte at kStatusIndex comes first).
namespace inquiry {  // 0x1C00 and 0x1C14: partition id, then one or two partition records
constexpr size_t kPartitionId = 7;
constexpr size_t kFirstPartition = 8;
constexpr size_t kStorageType = 0;  // within a record: storage type, address (LE), length (LE)
constexpr size_t kAddress = 1;
constexpr size_t kLength = 5;
constexpr size_t kRecordSize = 9;
constexpr size_t kSingleAnswerSize = kFirstPartition + kRecordSize;
constexpr size_t kDualAnswerSize = kFirstPartition + 2 * kRecordSize;
}  // namespace inquiry
namespace range {  // 0x0433 and 0x0431: storage type, role, range address, range length, …
constexpr size_t kRole = 8;
constexpr size_t kAddress = 9;
constexpr size_t kLength = 13;
constexpr size_t kBitmapLength = 17;  // 0x0433: bitmap length (LE), then the bitmap
constexpr size_t kBitmap = 19;
constexpr size_t kDigest = 17;  // 0x0431: the 32-byte SHA-256
constexpr size_t kDigestAnswerSize = kDigest + 32;
}  // namespace range
namespace erase {  // 0x0404: storage type, length, address; 0x0432: two such records
constexpr size_t kAddress = 12;
constexpr size_t kAnswerSize = kAddress + 4;
constexpr size_t kPartnerAddress = 21;
constexpr size_t kDualAnswerSize = kPartnerAddress + 4;
}  // namespace erase
namespace program {  // 0x0402: storage type, chunk count N, N programmed addresses (LE)
constexpr size_t kChunkCount = 8;
constexpr size_t kAddresses = 9;
}  // namespace program
namespace integrity {  // 0x1C01: recipient count, recipient, storage type
constexpr size_t kRecipientCount = 7;
constexpr size_t kRecipient = 8;
constexpr size_t kStorageType = 9;
constexpr size_t kAnswerSize = 10;
}  // namespace integrity
constexpr size_t kStateAnswer = 7;  // 0x1C04: one state (LE); 0x1C12: agent's, then partner's

// Little-endian helpers.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
template <class Vec>
inline void putLe16(Vec& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
template <class Vec>
inline void putLe32(Vec& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace race
