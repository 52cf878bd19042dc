#pragma once
// SHA-256, the one digest the library needs, behind a small interface: the system's own crypto
// implements it on each platform (libcrypto on Linux, CNG on Windows).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorvel::digest {

using Sha256 = std::array<uint8_t, 32>;

// Feeds bytes in pieces; finish() returns the digest and leaves the hasher unusable. Throws
// std::runtime_error when the system's implementation is missing or fails: a digest is never
// made up.
class Sha256Hasher {
  public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(const uint8_t* data, size_t size);
    Sha256 finish();

  private:
    struct State;
    std::unique_ptr<State> mState;
};

Sha256 sha256(const uint8_t* data, size_t size);

}  // namespace zorvel::digest
