/*
 * Copies at most one page of image bytes and hashes just those; bytes past mLength stay zero.
 */
#include "fota/partition_data.h"

#include <algorithm>
#include <cstring>

#include "libLinker/common/sha256.h"

PartitionData::PartitionData(uint32_t address, const uint8_t* data, uint32_t length)
    : mAddress(address), mLength(std::min<uint32_t>(length, kFlashPageSize)) {
    std::memcpy(mData.data(), data, mLength);
    mSha256 = zorvel::digest::sha256(mData.data(), mLength);
}
