#include "fota/partition_data.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

PartitionData::PartitionData(uint32_t address, const uint8_t* data, uint32_t length)
    : mAddress(address), mLength(std::min<uint32_t>(length, kFlashPageSize)) {
    std::memcpy(mData.data(), data, mLength);
    SHA256(mData.data(), mLength, mSha256.data());
}
