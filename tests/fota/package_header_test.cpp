/*
 * Builds package images in memory and checks what readPackageHeader takes from them and what
 * packageInfoToBuffer then makes of the result. PackageBuilder appends entries from 0x100, and the
 * reader walks them in order, stepping over each by its size, until an unknown type or an entry
 * that does not fit in the first 4096 bytes. The resulting PackageHeader goes to
 * packageInfoToBuffer, which writes three texts at offsets 0, 64 and 128 and returns a kind
 * derived from the second text, or -1.
 */
#include "fota/package_header.h"

#include <gtest/gtest.h>

#include <cstring>

#include "race/race_test_helpers.h"

namespace {

// A package image: 4096 bytes, head bytes 0..31 counting, entries appended from 0x100.
class PackageBuilder {
  public:
    PackageBuilder() : mBytes(4096, 0) {
        for (size_t i = 0; i < 32; ++i) mBytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // Writes a four-byte head (type, second byte, length with the low byte first) and then the
    // payload. The length is written as given and not checked against rest, so a test can announce
    // 0 and still append records.
    PackageBuilder& entry(uint8_t type, uint8_t second, uint16_t lengthField,
                          const std::vector<uint8_t>& rest) {
        put(type);
        put(second);
        put(static_cast<uint8_t>(lengthField));
        put(static_cast<uint8_t>(lengthField >> 8));
        for (uint8_t b : rest) put(b);
        return *this;
    }
    PackageBuilder& text(uint8_t type, const std::string& s) {
        return entry(type, 0, static_cast<uint16_t>(s.size()),
                     std::vector<uint8_t>(s.begin(), s.end()));
    }
    // Moves the write position without writing anything; skipped bytes keep their zeros, and a
    // zero type at 0x100 ends the walk there.
    PackageBuilder& at(size_t offset) {
        mOffset = offset;
        return *this;
    }
    size_t offset() const { return mOffset; }
    const std::vector<uint8_t>& bytes() const { return mBytes; }

  private:
    // Grows the image when an entry runs past its end: text "dongle" placed at 4096 takes 4 + 6
    // bytes and leaves an image of 4106.
    void put(uint8_t b) {
        if (mOffset >= mBytes.size()) mBytes.resize(mOffset + 1, 0);
        mBytes[mOffset++] = b;
    }
    std::vector<uint8_t> mBytes;
    size_t mOffset = 0x100;
};

// The length is bounded by the field because a text of 64 or more characters fills it and leaves
// no terminator.
std::string textOf(const std::array<char, 64>& field) {
    return std::string(field.data(), strnlen(field.data(), field.size()));
}

std::vector<uint8_t> le32(uint32_t x) {
    std::vector<uint8_t> v;
    racetest::putLe32(v, x);
    return v;
}

// No entry is appended, so the walk meets a zero type at 0x100 and stops; the entry fields must
// keep their zero defaults.
TEST(PackageHeader, EmptyEntryListFillsOnlyTheHead) {
    PackageBuilder b;
    const PackageHeader h = readPackageHeader(b.bytes().data(), b.bytes().size());
    EXPECT_EQ(h.mRawHead[0], 0xA0);
    EXPECT_EQ(h.mRawHead[31], 0xBF);
    EXPECT_EQ(h.mEntry11Head, 0);
    EXPECT_EQ(h.mEntry11WordB, 0u);
    EXPECT_EQ(h.mEntry12Count, 0u);
    EXPECT_EQ(h.mEntry13Head, 0);
    EXPECT_EQ(h.mEntry14Count, 0u);
    const auto field = h.entry13Field();
    EXPECT_TRUE(std::all_of(field.begin(), field.end(), [](uint8_t c) { return c == 0; }));
    EXPECT_EQ(textOf(h.mTextA), "");
    EXPECT_EQ(textOf(h.mTextB), "");
}

TEST(PackageHeader, EveryEntryTypeIsReadAndSkippedByItsSize) {
    // Two single bytes and two 32-bit words, low byte first, make the 10 bytes announced for entry
    // 0x11.
    std::vector<uint8_t> info{0x04, 0x05};
    for (uint8_t b : le32(0x11223344)) info.push_back(b);
    for (uint8_t b : le32(0x55667788)) info.push_back(b);
    std::vector<uint8_t> version;
    for (int i = 0; i < 28; ++i) version.push_back(static_cast<uint8_t>('a' + i % 26));
    // A count followed by 12-byte records: 4 + 2 * 12 = 28 bytes. The entry's length field is 0,
    // so the reader has to work out the size from the count, or it would miss the entries behind
    // it. Entry 0x14 does the same with 32-byte records.
    std::vector<uint8_t> records12 = le32(2);
    records12.resize(4 + 2 * 12, 0xEE);
    std::vector<uint8_t> records14 = le32(1);
    records14.resize(4 + 32, 0xDD);

    PackageBuilder b;
    b.entry(0x11, 0x01, 10, info)
        .entry(0x13, 0x02, 28, version)
        .entry(0x12, 0x03, 0, records12)
        .entry(0x14, 0x04, 0, records14)
        .text(0x20, "Release 1.2")
        .text(0x21, "earbuds");
    const PackageHeader h = readPackageHeader(b.bytes().data(), b.bytes().size());
    // The head joins the first two bytes with the type as the low one: 0x11 and 0x01 read as
    // 0x0111.
    EXPECT_EQ(h.mEntry11Head, 0x0111);
    EXPECT_EQ(h.mEntry11Length, 10);
    EXPECT_EQ(h.mEntry11Byte4, 0x04);
    EXPECT_EQ(h.mEntry11Byte5, 0x05);
    EXPECT_EQ(h.mEntry11WordA, 0x11223344u);
    EXPECT_EQ(h.mEntry11WordB, 0x55667788u);
    EXPECT_EQ(h.mEntry13Head, 0x0213);
    const auto field = h.entry13Field();
    EXPECT_EQ(std::vector<uint8_t>(field.begin(), field.end()), version);
    EXPECT_EQ(h.mEntry12Head, 0x0312);
    EXPECT_EQ(h.mEntry12Count, 2u);
    EXPECT_EQ(h.mEntry14Head, 0x0414);
    EXPECT_EQ(h.mEntry14Count, 1u);
    EXPECT_EQ(textOf(h.mTextA), "Release 1.2");
    EXPECT_EQ(textOf(h.mTextB), "earbuds");
}

TEST(PackageHeader, ShortTextIsZeroFilledAndNextEntryFollowsIt) {
    PackageBuilder b;
    b.text(0x20, "ABCDE");
    // Four head bytes and five characters: entries are packed without alignment, so the next one
    // starts at an odd offset.
    EXPECT_EQ(b.offset(), 0x100u + 9u);
    b.text(0x21, "dongle");
    const PackageHeader h = readPackageHeader(b.bytes().data(), b.bytes().size());
    EXPECT_EQ(std::string(h.mTextA.data(), 5), "ABCDE");
    EXPECT_TRUE(std::all_of(h.mTextA.begin() + 5, h.mTextA.end(), [](char c) { return c == 0; }));
    EXPECT_EQ(textOf(h.mTextB), "dongle");
}

// The field keeps 64 characters, but the walk must advance by the announced 100; stepping by 64
// would land inside the text and lose the second entry.
TEST(PackageHeader, LongTextIsCutToItsFieldAndWalkGoesOn) {
    const std::string longText(100, 'x');
    PackageBuilder b;
    b.text(0x20, longText).text(0x21, "headset");
    const PackageHeader h = readPackageHeader(b.bytes().data(), b.bytes().size());
    EXPECT_EQ(std::string(h.mTextA.begin(), h.mTextA.end()), std::string(64, 'x'));
    EXPECT_EQ(textOf(h.mTextB), "headset");
}

TEST(PackageHeader, EntriesRunningPastTheFirst4096BytesEndTheWalk) {
    struct Case {
        const char* name;
        PackageBuilder builder;
        size_t cutAt;  // the entry that does not fit (0: the walk ended at an unknown type)
    };
    std::vector<Case> cases;
    {
        PackageBuilder b;
        // 0xFFFFFFFF records of 12 bytes do not fit a 32-bit size, so a wrapped product could pass
        // for a small entry. The walk must stop at this entry and report its offset.
        b.entry(0x12, 0, 0, le32(0xFFFFFFFF)).text(0x21, "dongle");  // record count overflows
        cases.push_back({"HugeRecordCount", b, 0x100});
    }
    {
        PackageBuilder b;
        b.at(4096 - 10).text(0x21, "dongle earbuds");  // text crosses the end
        cases.push_back({"TextCrossesEnd", b, 0});     // the walk ends at 0x100 first
    }
    {
        PackageBuilder b;
        b.at(4096 - 2).entry(0x13, 0, 28, std::vector<uint8_t>(28, 'v'));
        cases.push_back({"HeadCrossesEnd", b, 0});
    }
    {
        PackageBuilder b;
        b.entry(0x7E, 0, 0, {}).text(0x21, "dongle");  // unknown type
        cases.push_back({"UnknownType", b, 0});
    }
    for (const Case& c : cases) {
        const auto& bytes = c.builder.bytes();
        const PackageHeader h = readPackageHeader(bytes.data(), bytes.size());
        EXPECT_EQ(textOf(h.mTextB), "") << c.name;
        EXPECT_EQ(h.mEntry13Head, 0) << c.name;
        EXPECT_EQ(h.mCutEntryOffset, c.cutAt) << c.name;
        char info[kPackageInfoSize];
        // The second text was never reached in these cases, so no kind can be found.
        EXPECT_EQ(packageInfoToBuffer(h, info), -1) << c.name;
    }
}

TEST(PackageHeader, OnlyFirst4096BytesAreExamined) {
    PackageBuilder b;
    b.at(4096).text(0x21, "dongle");
    const PackageHeader h = readPackageHeader(b.bytes().data(), b.bytes().size());
    EXPECT_EQ(textOf(h.mTextB), "");
    // A short input reads as zero-filled.
    const PackageHeader tiny = readPackageHeader(b.bytes().data(), 3);
    EXPECT_EQ(tiny.mRawHead[2], 0xA2);
    EXPECT_EQ(tiny.mRawHead[3], 0);
}

// The first case names both earbuds and dongle and gives 2, so dongle takes precedence over the 1
// that earbuds alone gives. A text with none of the known words, or an empty one, gives -1.
TEST(PackageInfo, KindComesFromSecondText) {
    struct Case {
        const char* text;
        int32_t kind;
    };
    const Case cases[] = {
        {"earbuds via dongle", 2}, {"earbuds R", 1}, {"headset H1", 0}, {"speaker", -1}, {"", -1}};
    for (const Case& c : cases) {
        PackageBuilder b;
        b.text(0x21, c.text);
        char info[kPackageInfoSize];
        EXPECT_EQ(packageInfoToBuffer(readPackageHeader(b.bytes().data(), b.bytes().size()), info),
                  c.kind)
            << c.text;
        // The text is copied out even when the kind is -1.
        EXPECT_STREQ(info + 64, c.text);
    }
}

TEST(PackageInfo, TextsAreCutInsideTheir156Bytes) {
    std::vector<uint8_t> version(28, 'v');
    PackageBuilder b;
    // Texts of 80 and 64 characters both fill their header fields completely, so the terminators
    // expected below have to come from the copy into the buffer.
    b.entry(0x13, 0, 28, version).text(0x20, std::string(80, 'a')).text(0x21, std::string(64, 'b'));
    const PackageHeader h = readPackageHeader(b.bytes().data(), b.bytes().size());
    // The buffer is longer than the 156 bytes in use and filled with a marker, so a write past the
    // end shows up. The slots hold 63, 63 and 27 characters plus a terminator each: 64 + 64 + 28 =
    // 156.
    std::vector<char> info(200, '\x7F');
    packageInfoToBuffer(h, info.data());
    EXPECT_EQ(std::string(info.data()), std::string(63, 'a'));
    EXPECT_EQ(std::string(info.data() + 64), std::string(63, 'b'));
    EXPECT_EQ(std::string(info.data() + 128), std::string(27, 'v'));
    EXPECT_EQ(info[155], '\0');
    EXPECT_TRUE(std::all_of(info.begin() + 156, info.end(), [](char c) { return c == '\x7F'; }));
}

// A file that cannot be opened is logged under the caller's tag and gives a header that still
// converts. The 'z' filling proves that the terminators are written and were not there before.
TEST(PackageInfo, MissingFileGivesThreeEmptyTextsAndMinusOne) {
    racetest::LogCapture logs;
    const PackageHeader h = readPackageHeader("/nonexistent/zorvel/pkg.bin", "ZorvelFotaControl");
    EXPECT_TRUE(logs.contains("ZorvelFotaControl: /nonexistent/zorvel/pkg.bin open fail."));
    std::vector<char> info(kPackageInfoSize, 'z');
    EXPECT_EQ(packageInfoToBuffer(h, info.data()), -1);
    EXPECT_STREQ(info.data(), "");
    EXPECT_STREQ(info.data() + 64, "");
    EXPECT_STREQ(info.data() + 128, "");
}

TEST(PackageInfo, ReadsFromFile) {
    PackageBuilder b;
    b.text(0x20, "v2.0").text(0x21, "headset");
    std::vector<uint8_t> file = b.bytes();
    file.resize(6000, 0x55);  // bytes beyond the first 4096 are not looked at
    racetest::TempFile pkg(file);
    char info[kPackageInfoSize];
    EXPECT_EQ(packageInfoToBuffer(readPackageHeader(pkg.path()), info), 0);
    EXPECT_STREQ(info, "v2.0");
}

}  // namespace
