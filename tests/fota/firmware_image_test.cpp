#include "fota/firmware_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "libLinker/common/sha256.h"
#include "race/race_test_helpers.h"

namespace {

std::vector<uint8_t> bytesOf(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
    return v;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The image is sized when it is opened and read when it is loaded: whatever happens to the file
// in between, a load gives the whole image it was sized as, or nothing.
TEST(FirmwareImage, LoadsTheWholeFileOrNothing) {
    const std::vector<uint8_t> image = bytesOf(2 * 4096 + 100, 1);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> afterOpen;  // what happens to the file
        uint32_t partitionLength;
        FirmwareImage::LoadError error;
    } cases[] = {
        {"unchanged", nullptr, 0, FirmwareImage::LoadError::None},
        {"fits its partition", nullptr, 4 * 4096, FirmwareImage::LoadError::None},
        {"larger than its partition", nullptr, 3 * 4096, FirmwareImage::LoadError::TooLarge},
        {"shortened", [&](const std::string& p) { writeFile(p, bytesOf(4096, 1)); }, 0,
         FirmwareImage::LoadError::ShortRead},
        {"grown", [&](const std::string& p) { writeFile(p, bytesOf(4 * 4096, 1)); }, 0,
         FirmwareImage::LoadError::Changed},
        {"removed", [](const std::string& p) { std::remove(p.c_str()); }, 0,
         FirmwareImage::LoadError::ReadError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        racetest::TempFile file(image);
        FirmwareImage fw(file.path());
        EXPECT_EQ(fw.fileSize(), image.size());
        if (c.afterOpen) c.afterOpen(file.path());
        const bool loaded = fw.load(0x00200000, c.partitionLength, "agent", "Test");
        EXPECT_EQ(fw.error(), c.error) << fw.errorText();
        if (c.error != FirmwareImage::LoadError::None) {
            EXPECT_FALSE(loaded);
            EXPECT_TRUE(fw.pages().empty());
            EXPECT_FALSE(fw.errorText().empty());
            continue;
        }
        ASSERT_TRUE(loaded);
        ASSERT_EQ(fw.pages().size(), 3u);
        EXPECT_EQ(fw.sha256(), zorvel::digest::sha256(image.data(), image.size()));
        const PartitionData& last = fw.pages()[2].second;
        EXPECT_EQ(last.mAddress, 0x00202000u);
        PageBytes bytes;
        ASSERT_TRUE(fw.readPage(2, bytes));
        EXPECT_EQ(bytes[99], image[2 * 4096 + 99]);
        EXPECT_EQ(bytes[100], 0xFF);
        EXPECT_EQ(last.mSha256, zorvel::digest::sha256(bytes.data(), bytes.size()));
        EXPECT_EQ(fw.pages()[1].first, "0x00102000");
    }
    FirmwareImage missing("/nonexistent/zorvel/fw.bin");
    EXPECT_EQ(missing.fileSize(), 0u);
    EXPECT_FALSE(missing.load(0, 0, "agent", "Test"));
    EXPECT_EQ(missing.error(), FirmwareImage::LoadError::NotFound);
}

// Later loads of an update reuse the pages read the first time: a resume at another partition
// start moves them and clears their marks without reading the file again. The bytes are read
// from the file opened at the first load whenever they are needed, and must still be the bytes
// loaded: a file written over in place fails every read from then on, one replaced by a rename
// is not seen at all.
TEST(FirmwareImage, PagesAreReadFromTheFileAsLoaded) {
    const std::vector<uint8_t> image = bytesOf(4096 + 1, 3);
    const std::vector<uint8_t> other = bytesOf(4096 + 1, 9);
    PageBytes bytes;
    {
        racetest::TempFile file(image);
        FirmwareImage fw(file.path());
        ASSERT_TRUE(fw.load(0x00100000, 0, "agent", "Test"));
        fw.pages()[0].second.mIsDiff = false;
        fw.pages()[1].second.mIsErased = true;
        ASSERT_TRUE(fw.load(0x00300000, 0, "agent", "Test"));
        ASSERT_EQ(fw.pages().size(), 2u);
        EXPECT_EQ(fw.pages()[1].second.mAddress, 0x00301000u);
        EXPECT_EQ(fw.pages()[1].first, "0x00103000");
        EXPECT_TRUE(fw.pages()[0].second.mIsDiff);
        EXPECT_FALSE(fw.pages()[1].second.mIsErased);
        ASSERT_TRUE(fw.readPage(1, bytes));
        EXPECT_EQ(bytes[0], image[4096]);

        writeFile(file.path(), other);  // the same file, rewritten
        EXPECT_FALSE(fw.readPage(0, bytes));
        EXPECT_NE(fw.readFailure().find("changed during the update: page 0"), std::string::npos)
            << fw.readFailure();
        EXPECT_FALSE(fw.readPage(1, bytes)) << "a failed image stays failed";
        EXPECT_EQ(fw.sha256(), zorvel::digest::sha256(image.data(), image.size()));

        // Released (a new attempt of the update), it reads the open file as it is now.
        fw.release();
        ASSERT_TRUE(fw.load(0x00300000, 0, "agent", "Test"));
        EXPECT_TRUE(fw.readFailure().empty());
        ASSERT_TRUE(fw.readPage(0, bytes));
        EXPECT_EQ(bytes[5], other[5]);
    }
    {
        racetest::TempFile file(image);
        racetest::TempFile replacement(other);
        FirmwareImage fw(file.path());
        ASSERT_TRUE(fw.load(0x00100000, 0, "agent", "Test"));
        // Windows may refuse to replace a file that is open; the bytes read stay the same.
        std::error_code ec;
        std::filesystem::rename(replacement.path(), file.path(), ec);
        ASSERT_TRUE(fw.readPage(0, bytes)) << fw.readFailure();
        EXPECT_EQ(bytes[5], image[5]);
    }
}

}  // namespace
