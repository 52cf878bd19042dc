// The digest behind both platforms' implementations, against the FIPS 180-4 example vectors.

#include "libLinker/common/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libLinker/log/log_format.h"

namespace {

// hexPlain writes capital letters, so the expected digests must be in capitals too.
std::string hexOf(const zorvel::digest::Sha256& d) { return zorvel::hexPlain(d.data(), d.size()); }

// The pointer is valid only while the string lives and is not changed.
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Vector {
    std::string message;
    const char* digest;
};

const std::vector<Vector>& vectors() {
    // Built on the first call and kept, so both tests share the million-byte message and the
    // returned reference stays valid.
    static const std::vector<Vector> v = {
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {std::string(1000000, 'a'),
         "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
    };
    return v;
}

TEST(Sha256, OneShotMatchesTheStandardVectors) {
    for (const Vector& v : vectors()) {
        EXPECT_EQ(hexOf(zorvel::digest::sha256(bytesOf(v.message), v.message.size())), v.digest)
            << v.message.size() << " bytes";
    }
}

// Pieces that straddle the 64-byte blocks give the digest of the whole.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    for (const Vector& v : vectors()) {
        zorvel::digest::Sha256Hasher hasher;
        size_t at = 0;
        // Piece sizes grow as 1, 4, 13, 40, 121 and so on, with the last cut to what is left: the
        // 56-byte message goes in as 1, 4, 13 and 38. For the empty message the loop does not run,
        // so finish() is called without any update().
        for (size_t piece = 1; at < v.message.size(); piece = piece * 3 + 1) {
            const size_t n = std::min(piece, v.message.size() - at);
            hasher.update(bytesOf(v.message) + at, n);
            at += n;
        }
        EXPECT_EQ(hexOf(hasher.finish()), v.digest) << v.message.size() << " bytes";
    }
}

}  // namespace
