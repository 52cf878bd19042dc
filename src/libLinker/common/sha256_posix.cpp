/*
 * Computes SHA-256 through OpenSSL's EVP calls. The constructor starts a context, update feeds it
 * and finish takes the digest out; sha256 runs all three for one buffer. A failing call becomes an
 * exception.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "libLinker/common/sha256.h"

namespace zorvel::digest {

struct Sha256Hasher::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256Hasher::Sha256Hasher() : mState(std::make_unique<State>()) {
    mState->ctx = EVP_MD_CTX_new();
    if (!mState->ctx || EVP_DigestInit_ex(mState->ctx, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so the context is released
        // here; EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(mState->ctx);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(mState->ctx); }

void Sha256Hasher::update(const uint8_t* data, size_t size) {
    if (size > 0 && EVP_DigestUpdate(mState->ctx, data, size) != 1)
        throw std::runtime_error("SHA-256 failed");
}

Sha256 Sha256Hasher::finish() {
    Sha256 digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(mState->ctx, digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

Sha256 sha256(const uint8_t* data, size_t size) {
    Sha256Hasher hasher;
    hasher.update(data, size);
    return hasher.finish();
}

}  // namespace zorvel::digest
