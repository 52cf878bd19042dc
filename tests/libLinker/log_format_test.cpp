/*
 * Checks the text helpers behind the log: hex forms of bytes, addresses and ids, printf-style
 * formatting of short and long lines, and the thread id and time strings. One test also sends a
 * long line through LogEnqueueHolder and reads it back with LogCapture, so formatting and delivery
 * are covered together.
 */
#include "libLinker/log/log_format.h"

#include <gtest/gtest.h>

#include <cctype>

#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log_capture.h"

namespace {

TEST(HexForms, PrefixedAndPlain) {
    const std::vector<uint8_t> frame{0x05, 0x5A, 0x02, 0x00};
    EXPECT_EQ(zorvel::hexPrefixed(frame), "0x055A0200");
    EXPECT_EQ(zorvel::hexPrefixed(std::vector<uint8_t>{}), "0x");
    EXPECT_EQ(zorvel::hexPlain(std::vector<uint8_t>{0x06, 0x0A, 0x00}), "060A00");
    EXPECT_EQ(zorvel::hexPlain(std::vector<uint8_t>{0xAB, 0xCD, 0xEF}), "ABCDEF");
    EXPECT_EQ(zorvel::hexPlain(std::vector<uint8_t>{}), "");
}

TEST(HexForms, AddressAndIdInWireOrder) {
    // The least significant byte is printed first: 0x00200000 is 00 00 20 00 in that order, hence
    // 0x00002000.
    EXPECT_EQ(zorvel::hexAddress(0x00200000), "0x00002000");
    EXPECT_EQ(zorvel::hexAddress(0x12345678), "0x78563412");
    EXPECT_EQ(zorvel::hexId16(0x0D01), "0x010D");
}

// Lines around the 15 360-byte stack buffer: below it, exactly filling it (the terminator no
// longer fits) and far beyond.
TEST(PrintfLine, AnyLengthIsPassedOnWhole) {
    for (size_t length : {size_t{0}, size_t{15359}, size_t{15360}, size_t{15361}, size_t{40000}}) {
        const std::string text(length, 'q');
        EXPECT_EQ(formatPrintf("%s", text.c_str()), text) << length;
    }
    EXPECT_EQ(formatPrintf("[UsbHidPhy] open: %s %d", "sim:0", 7), "[UsbHidPhy] open: sim:0 7");
}

TEST(PrintfLine, LongReceivedFrameLineReachesCallbackWhole) {
    LogCapture logs;
    const std::vector<uint8_t> frame(2000, 0x5B);
    // Two digits for each byte and no prefix, so 2000 bytes make 4000 characters.
    const std::string hex = zorvel::hexPlain(frame);
    LogEnqueueHolder::instance()->logf("HidTransport", "[RXP %d] %s", 2000, hex.c_str());
    EXPECT_EQ(hex.size(), 4000u);
    // has() compares the whole message, so a line cut short anywhere would fail here.
    EXPECT_TRUE(logs.has("HidTransport", "[RXP 2000] " + hex));
}

TEST(ThreadAndTime, ThreadIdIsDecimalAndTimeIsNotEmpty) {
    const std::string id = zorvel::threadIdString();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isdigit(c); }));
    EXPECT_FALSE(zorvel::localTimeNow().empty());
}

}  // namespace
