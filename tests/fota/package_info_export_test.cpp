// getDfuBinPackageInfo through the exported C API, on package files made for the test.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/file_path.h"
#include "update_flow_support.h"

using namespace fotatest;

namespace {

void putEntry(std::vector<uint8_t>& file, uint8_t type, const std::vector<uint8_t>& body,
              uint16_t lengthField) {
    file.push_back(type);
    file.push_back(0x00);
    file.push_back(static_cast<uint8_t>(lengthField));
    file.push_back(static_cast<uint8_t>(lengthField >> 8));
    file.insert(file.end(), body.begin(), body.end());
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A package: 256 header bytes, a 0x13 entry carrying id, the two texts, then the end marker.
std::vector<uint8_t> package(const std::string& textA, const std::string& textB,
                             const std::string& id) {
    std::vector<uint8_t> file(0x100, 0xA5);
    std::vector<uint8_t> field(28, 0);
    std::memcpy(field.data(), id.data(), std::min<size_t>(id.size(), field.size()));
    putEntry(file, 0x13, field, 28);
    putEntry(file, 0x20, bytesOf(textA), static_cast<uint16_t>(textA.size()));
    putEntry(file, 0x21, bytesOf(textB), static_cast<uint16_t>(textB.size()));
    file.push_back(0x00);
    file.resize(8192, 0x00);
    return file;
}

std::string textAt(const char* info, size_t offset) { return std::string(info + offset); }

TEST(PackageInfoExport, ReturnsTheKindAndTheThreeTexts) {
    struct Case {
        std::string textB;
        int32_t kind;
    };
    // The kind itself is decided by the header model (its own tests); here: the export's path
    // from the file through the update control into the caller's buffer.
    const std::vector<Case> cases = {
        {"KT4420 headset release", 0},
        {"earbuds behind dongle", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textB);
        TempImage file(package("FW 1.0.1", c.textB, "ID-0123456789"));
        char info[156];
        std::memset(info, 'x', sizeof info);
        EXPECT_EQ(getDfuBinPackageInfo(file.path().c_str(), info), c.kind);
        EXPECT_EQ(textAt(info, 0), "FW 1.0.1");
        EXPECT_EQ(textAt(info, 64), c.textB);
        EXPECT_EQ(textAt(info, 128), "ID-0123456789");
    }
}

// Paths are byte strings: UTF-8 names with letters beyond ASCII are found, and so are names in
// the system's 8-bit code page (not valid UTF-8 as a whole), which are those bytes on Linux and
// the ANSI code page's letters on Windows.
TEST(PackageInfoExport, PathsWithNonAsciiLettersAreRead) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path();
    const fs::path utf8Dir = base / fs::u8path(u8"zorvel-Pr\u00FCfung-\u00C4\u00D6-\u65E5\u672C");
    const fs::path ansiDir = base / "zorvel-ansi-path";
    fs::create_directories(utf8Dir);
    fs::create_directories(ansiDir);
    const std::vector<uint8_t> bytes = package("FW 1.0.1", "KT4420 headset release", "ID-77");
    const auto write = [&](const fs::path& path) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    const std::string utf8 = utf8Dir.u8string() + u8"/G\u00E4rtner-\u00E9t\u00E9.pkg";
    write(fs::u8path(utf8));
    const std::string ansi = ansiDir.u8string() + "/M\xFCller.pkg";  // 0xFC alone: not UTF-8
    write(zorvel::platform::filePath(ansi));
    for (const std::string& path : {utf8, ansi}) {
        SCOPED_TRACE(path);
        char info[156];
        std::memset(info, 'x', sizeof info);
        EXPECT_EQ(getDfuBinPackageInfo(path.c_str(), info), 0);
        EXPECT_EQ(textAt(info, 128), "ID-77");
    }
    std::error_code ec;
    fs::remove_all(utf8Dir, ec);
    fs::remove_all(ansiDir, ec);
}

TEST(PackageInfoExport, MissingFileGivesMinusOneAndEmptyTexts) {
    char info[156];
    std::memset(info, 'x', sizeof info);
    EXPECT_EQ(getDfuBinPackageInfo("/nonexistent/zorvel/package.bin", info), -1);
    EXPECT_EQ(info[0], '\0');
    EXPECT_EQ(info[64], '\0');
    EXPECT_EQ(info[128], '\0');
}

}  // namespace
