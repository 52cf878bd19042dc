#pragma once
// The header of a firmware package file: the first 32 bytes and the entries that follow from
// offset 0x100 within the first 4096 bytes (types 0x11–0x14 and the texts 0x20 / 0x21).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kPackageHeadBytes = 4096;       // only this much of a package is examined
constexpr size_t kPackageEntriesOffset = 0x100;  // where the entry list starts
constexpr size_t kPackageTextField = 64;         // room for each text entry
constexpr size_t kPackageInfoSize = 156;         // bytes packageInfoToBuffer writes

// All zero when nothing was read. Texts are cut to their 64-byte field and are zero-terminated
// only when shorter than it.
struct PackageHeader {
    std::array<uint8_t, 32> mRawHead{};
    uint16_t mEntry11Head = 0;
    uint16_t mEntry11Length = 0;
    uint8_t mEntry11Byte4 = 0;
    uint8_t mEntry11Byte5 = 0;
    uint32_t mEntry11WordA = 0;
    uint32_t mEntry11WordB = 0;
    uint16_t mEntry13Head = 0;
    uint16_t mEntry13Length = 0;
    std::array<uint8_t, 16> mEntry13PartA{};
    std::array<uint8_t, 8> mEntry13PartB{};
    std::array<uint8_t, 4> mEntry13Word{};
    uint16_t mEntry12Head = 0;
    uint16_t mEntry12Length = 0;
    uint32_t mEntry12Count = 0;
    uint16_t mEntry14Head = 0;
    uint16_t mEntry14Length = 0;
    uint32_t mEntry14Count = 0;
    uint8_t mSpare = 0;
    std::array<char, kPackageTextField> mTextA{};  // entry 0x20
    std::array<char, kPackageTextField> mTextB{};  // entry 0x21
    // Offset of an entry of a known type that does not fit within the first 4096 bytes (the walk
    // stopped there: what follows it is lost), or 0 when the walk ended at an unknown type.
    size_t mCutEntryOffset = 0;

    // Entry 0x13's part A, part B and word together (28 bytes).
    std::array<uint8_t, 28> entry13Field() const;
};

// Reads the header of the package at path. A file that cannot be opened is logged under logTag
// as path + " open fail." and gives an all-zero header. Never throws.
PackageHeader readPackageHeader(const std::string& path, const std::string& logTag = "");
// Same on bytes already in memory (only the first 4096 are examined; fewer are zero-filled).
// The entry walk stops at a type it does not know and at an entry that does not fit entirely
// within the first 4096 bytes.
PackageHeader readPackageHeader(const uint8_t* data, size_t size);

// Writes the three texts of a package into info (which must hold kPackageInfoSize = 156 bytes),
// each printf-style with "%s", cut to its field and zero-terminated inside it: bytes 0–63 text A,
// 64–127 text B, 128–155 entry 0x13's 28-byte field. Returns the package kind found in text B:
// 2 when it contains "dongle", else 1 for "earbuds", else 0 for "headset", else -1.
int32_t packageInfoToBuffer(const PackageHeader& header, char* info);
