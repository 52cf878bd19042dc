#include "fota/partition_data.h"

#include <algorithm>

#include "libLinker/common/sha256.h"

PartitionData::PartitionData(uint32_t address, const uint8_t* data, uint32_t length)
    : mAddress(address), mLength(std::min<uint32_t>(length, kFlashPageSize)) {
    mSha256 = zorvel::digest::sha256(data, mLength);
}
