// SHA-256 through the system's CNG provider.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "libLinker/common/sha256.h"

namespace zorvel::digest {
namespace {

// The algorithm provider is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE provider() {
    // The static is initialised once, even when several threads arrive together. A failed opening
    // is kept as null and not tried again, so each later constructor throws.
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            h = nullptr;
        return h;
    }();
    return handle;
}

}  // namespace

// object is the memory in which CNG keeps the running hash. It must stay in place, at its size,
// until the hash is destroyed; the destructor does that before mState frees the buffer.
struct Sha256Hasher::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object;
};

Sha256Hasher::Sha256Hasher() : mState(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE alg = provider();
    DWORD objectSize = 0;
    ULONG got = 0;
    // CNG reports how many bytes its hash object needs, so this query has to come before the
    // resize and BCryptCreateHash.
    if (!alg || !BCRYPT_SUCCESS(BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH,
                                                  reinterpret_cast<PUCHAR>(&objectSize),
                                                  sizeof objectSize, &got, 0)))
        throw std::runtime_error("SHA-256 is not available");
    mState->object.resize(objectSize);
    if (!BCRYPT_SUCCESS(
            BCryptCreateHash(alg, &mState->hash, mState->object.data(), objectSize, nullptr, 0, 0)))
        throw std::runtime_error("SHA-256 is not available");
}

Sha256Hasher::~Sha256Hasher() {
    if (mState->hash) BCryptDestroyHash(mState->hash);
}

void Sha256Hasher::update(const uint8_t* data, size_t size) {
    // BCryptHashData takes at most a ULONG per call.
    while (size > 0) {
        // Cuts the input into pieces of at most 0x40000000 bytes: 0x50000000 goes in as
        // 0x40000000, then 0x10000000. The digest does not depend on where the cuts fall.
        const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptHashData(mState->hash, const_cast<PUCHAR>(data), piece, 0)))
            throw std::runtime_error("SHA-256 failed");
        data += piece;
        size -= piece;
    }
}

Sha256 Sha256Hasher::finish() {
    Sha256 digest{};
    // The length passed must match the algorithm's digest size, 32 bytes, which the Sha256 array
    // has.
    if (!BCRYPT_SUCCESS(
            BCryptFinishHash(mState->hash, digest.data(), static_cast<ULONG>(digest.size()), 0)))
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

Sha256 sha256(const uint8_t* data, size_t size) {
    Sha256Hasher hasher;
    hasher.update(data, size);
    return hasher.finish();
}

}  // namespace zorvel::digest
