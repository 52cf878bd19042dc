// The flash model behaves as NOR flash: erased bytes are 0xFF, programming only clears bits, an
// erase restores a whole page.

#include "sim/sim_flash.h"

#include <gtest/gtest.h>

#include "libLinker/common/sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 32> sha(const Bytes& b) { return zorvel::digest::sha256(b.data(), b.size()); }

TEST(SimFlash, FreshFlashReadsErased) {
    const SimFlash flash(0x100000);
    EXPECT_EQ(flash.read(0x3000, 8), Bytes(8, 0xFF));
    EXPECT_TRUE(flash.isPageErased(0x3000));
    EXPECT_EQ(flash.sha256(0, 0x2000), sha(Bytes(0x2000, 0xFF)));
}

TEST(SimFlash, ProgramIntoAPageThatWasNotErasedAndsTheBytes) {
    SimFlash flash(0x100000);
    const Bytes first{0x0F, 0xF0, 0xAA};
    const Bytes second{0xF0, 0xF0, 0x55};
    flash.program(0x1FFE, first.data(), first.size());  // straddles pages 1 and 2
    flash.program(0x1FFE, second.data(), second.size());
    EXPECT_EQ(flash.read(0x1FFE, 3), (Bytes{0x00, 0xF0, 0x00}));
    // The digest shows the mixture, not the second image.
    Bytes expected(0x1000, 0xFF);
    expected[0xFFE] = 0x00;
    expected[0xFFF] = 0xF0;
    EXPECT_EQ(flash.sha256(0x1000, 0x1000), sha(expected));
    EXPECT_NE(flash.sha256(0x1000, 0x1000), sha(Bytes(0x1000, 0xFF)));
}

TEST(SimFlash, EraseRestoresOnlyItsOwnPage) {
    SimFlash flash(0x100000);
    const Bytes zeros(0x2000, 0x00);
    flash.program(0x4000, zeros.data(), zeros.size());
    flash.erasePage(0x4000);
    EXPECT_TRUE(flash.isPageErased(0x4000));
    EXPECT_FALSE(flash.isPageErased(0x5000));
    EXPECT_EQ(flash.read(0x4FFF, 2), (Bytes{0xFF, 0x00}));
    // After the erase the same bytes program as on fresh flash.
    const Bytes data{0x12};
    flash.program(0x4000, data.data(), data.size());
    EXPECT_EQ(flash.read(0x4000, 1), data);
}

TEST(SimFlash, PageProgrammedWithOnlyFfStillCountsAsErased) {
    SimFlash flash(0x100000);
    const Bytes ff(16, 0xFF);
    flash.program(0x8000, ff.data(), ff.size());
    EXPECT_TRUE(flash.isPageErased(0x8000));
    const Bytes one{0xFE};
    flash.program(0x8FFF, one.data(), one.size());
    EXPECT_FALSE(flash.isPageErased(0x8000));
}

TEST(SimFlash, RangesMustLieInsideTheFlash) {
    const SimFlash flash(0x10000);
    EXPECT_TRUE(flash.contains(0, 0x10000));
    EXPECT_TRUE(flash.contains(0x10000, 0));
    EXPECT_FALSE(flash.contains(0xF000, 0x1001));
    EXPECT_FALSE(flash.contains(0xFFFFF000, 0x2000));  // would wrap around 32 bits
}

}  // namespace
