// The store file of a simulated device: what it carries to the device of the next process, when
// changes reach it, and how an unusable file is refused (a writer killed mid-save:
// sim_store_kill_posix_test.cpp).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "fota/chunk_crc8.h"
#include "libLinker/log_capture.h"
#include "race/race_wire.h"
#include "sim/sim_registry.h"
#include "sim_store_support.h"
#include "support/sim_fixture.h"

namespace {

using namespace simstoretest;

// A program frame with one chunk: recipient, header, storage type, count 1, CRC-8, address, data.
Bytes programFrame(uint8_t storage, uint32_t address, const Bytes& data) {
    Bytes chunk(race::kChunkDataSize, 0xFF);
    std::copy(data.begin(), data.end(), chunk.begin());
    Bytes payload{storage, 0x01, chunkCrc8(chunk.data(), chunk.size())};
    race::putLe32(payload, address);
    payload.insert(payload.end(), chunk.begin(), chunk.end());
    Bytes f{0x00, 0x15, 0x5A};
    race::putLe16(f, static_cast<uint16_t>(2 + payload.size()));
    race::putLe16(f, race::kIdPageProgram);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The registry and the fixtures hold a device (and its claim on the file) until both let go.
void forgetDevices() { SimRegistry::instance().reset(); }

TEST(SimStore, NextDeviceContinuesWithTheFlashStatesAndVersionsOfTheLast) {
    ScratchDir dir;
    const std::string store = dir.file("pair.store");
    {
        SimFixture fx("earbuds", "store=" + store + "&version=2.0");
        fx.device().preloadFlash(SimRole::Agent, kPartition, Bytes(8192, 0x00));
        fx.device().preloadFlash(SimRole::Partner, kPartition + 0x3000, {0xAB, 0xCD});
        SimRawLink link(fx.path());
        // Erase the agent's second page, program a chunk into another storage type, write both
        // states.
        ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 0B 00 04 04 00 00 10 00 00 00 10 10 00")));
        ASSERT_TRUE(link.readFrame());
        ASSERT_TRUE(link.sendFrame(programFrame(1, 0x00300000, {0x11, 0x22, 0x33})));
        ASSERT_TRUE(link.readFrame());
        ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 06 00 13 1C 01 02 10 02")));
        ASSERT_TRUE(link.readFrame());
    }
    forgetDevices();

    // Knobs that describe a fresh device give way to what the store holds.
    SimFixture next("earbuds", "store=" + store + "&state=0x0100&version=9.9");
    SimDevice& d = next.device();
    EXPECT_EQ(d.readFlash(SimRole::Agent, kPartition, 4), Bytes(4, 0x00));
    EXPECT_TRUE(d.isPageErased(SimRole::Agent, kPartition + 0x1000));
    EXPECT_EQ(d.readFlash(SimRole::Agent, 1, 0x00300000, 4), simHex("11 22 33 FF"));
    EXPECT_EQ(d.readFlash(SimRole::Partner, kPartition + 0x3000, 3), simHex("AB CD FF"));
    EXPECT_TRUE(d.isPageErased(SimRole::Partner, kPartition));
    EXPECT_EQ(d.fotaState(SimRole::Agent), 0x0201);
    EXPECT_EQ(d.fotaState(SimRole::Partner), 0x0210);
    EXPECT_EQ(d.version(SimRole::Agent), "2.0");
    EXPECT_EQ(d.version(SimRole::Partner), "2.0");
}

// A state write and a commit are in the file before their answers can be read, so a process
// that dies right after the library saw them leaves the device in the state the library saw.
TEST(SimStore, StateWriteAndCommitAreInTheFileBeforeTheirAnswersAreRead) {
    ScratchDir dir;
    const std::string store = dir.file("headset.store");
    SimFixture fx("headset", "store=" + store + "&new_version=3.1&reboot_ms=100000");
    SimRawLink link(fx.path());
    ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 04 00 06 1C 11 02")));
    EXPECT_EQ(readStore(store).agent->fotaState, 0x0211);

    ASSERT_TRUE(link.readFrame());
    ASSERT_TRUE(link.sendFrame(simHex("00 15 5A 03 00 02 1C 00")));
    ASSERT_TRUE(link.readFrame());
    // Reading on takes the reboot that follows the answer; the committed image is saved then.
    for (int i = 0; i < 1000 && link.readReport(); ++i) {
    }
    ASSERT_FALSE(fx.device().present());
    const Stored s = readStore(store);
    ASSERT_EQ(s.loaded, SimStore::Loaded::Restored) << s.error;
    EXPECT_EQ(s.agent->fotaState, race::kStateCommitted);
    EXPECT_EQ(s.agent->version, "3.1");
}

// Erases and programs are saved together at most every flush interval, not one file write per
// command, and reach the file within the interval even with no further command.
TEST(SimStore, ProgramsAreSavedWithinTheFlushIntervalNotOncePerCommand) {
    ScratchDir dir;
    const std::string store = dir.file("headset.store");
    SimFixture fx("headset", "store=" + store, 1.0);  // the real clock: a burst is within 100 ms
    SimRawLink link(fx.path());
    const uint64_t before = fx.device().storeSaves();
    constexpr uint32_t kPrograms = 30;
    for (uint32_t i = 0; i < kPrograms; ++i) {
        ASSERT_TRUE(
            link.sendFrame(programFrame(0, kPartition + i * 0x100, {static_cast<uint8_t>(i)})));
        ASSERT_TRUE(link.readFrame());
    }
    EXPECT_LE(fx.device().storeSaves() - before, 1u);

    // Any call into the device saves once the interval is over.
    ASSERT_TRUE(SimFixture::waitUntil(
        [&] {
            fx.device().present();
            const Stored s = readStore(store);
            return s.loaded == SimStore::Loaded::Restored &&
                   flashOf(*s.agent, 0, kPartition + (kPrograms - 1) * 0x100, 1) ==
                       Bytes{static_cast<uint8_t>(kPrograms - 1)};
        },
        2000));
    const Stored s = readStore(store);
    for (uint32_t i = 0; i < kPrograms; ++i) {
        EXPECT_EQ(flashOf(*s.agent, 0, kPartition + i * 0x100, 1), Bytes{static_cast<uint8_t>(i)});
    }
}

// A save writes the pages changed since the last one, not the whole store: an image programmed
// in pieces with a save after every few of them (as the flush interval does during an update,
// a page often saved half-programmed and then again) costs the file at most twice the image,
// and the next device holds all of it.
TEST(SimStore, AnImageSavedInPiecesWritesAtMostTwiceItsBytes) {
    ScratchDir dir;
    const std::string store = dir.file("headset.store");
    constexpr uint32_t kImage = 0x100000;
    constexpr uint32_t kPiece = 0x400;  // programmed between two saves: 10 KiB, not page-aligned
    Bytes image(kImage);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    {
        SimFixture fx("headset", "store=" + store + "&new_version=2.0");
        SimDevice& d = fx.device();
        d.preloadFlash(SimRole::Agent, kPartition, Bytes(0x10000, 0x00));  // an older image
        d.flushStore();
        const uint64_t before = d.storeBytesWritten();
        d.setFotaState(SimRole::Agent, race::kStateProgramming);
        for (uint32_t at = 0, n = 0; at < kImage; at += kPiece, ++n) {
            d.preloadFlash(SimRole::Agent, kPartition + at,
                           Bytes(image.begin() + at, image.begin() + at + kPiece));
            if (n % 10 == 9) d.flushStore();
        }
        d.setFotaState(SimRole::Agent, race::kStateImageReady);
        const uint64_t written = d.storeBytesWritten() - before;
        EXPECT_LE(written, 2 * uint64_t{kImage}) << written << " bytes written";
        EXPECT_GE(written, uint64_t{kImage});
    }
    forgetDevices();
    const Stored s = readStore(store);
    ASSERT_EQ(s.loaded, SimStore::Loaded::Restored) << s.error;
    EXPECT_EQ(s.agent->fotaState, race::kStateImageReady);
    EXPECT_TRUE(flashOf(*s.agent, 0, kPartition, kImage) == image);
}

TEST(SimStore, ClosingTheLastHandleSavesWhatTheIntervalHasNotYet) {
    ScratchDir dir;
    const std::string store = dir.file("headset.store");
    SimFixture fx("headset", "store=" + store, 1.0);
    {
        SimRawLink link(fx.path());
        ASSERT_TRUE(link.sendFrame(programFrame(0, kPartition, {0x42})));
        ASSERT_TRUE(link.readFrame());
    }
    const Stored s = readStore(store);
    EXPECT_EQ(flashOf(*s.agent, 0, kPartition, 1), Bytes{0x42});
}

// A valid store of a headset whose first page holds 0x00 bytes.
std::string makeStore(const ScratchDir& dir, const std::string& name,
                      const std::string& model = "headset") {
    const std::string store = dir.file(name);
    {
        SimFixture fx(model, "store=" + store);
        fx.device().preloadFlash(SimRole::Agent, kPartition, Bytes(4096, 0x00));
    }
    forgetDevices();
    return store;
}

struct RefusedStore {
    const char* name;
    // Prepares the scratch directory; returns the knobs after "sim:headset?id=…&".
    std::function<std::string(const ScratchDir&)> prepare;
    std::string says;
};

void PrintTo(const RefusedStore& c, std::ostream* os) { *os << c.name; }

class SimStoreRefused : public ::testing::TestWithParam<RefusedStore> {};

// The open is refused with one clear line, and the file is left as it was.
TEST_P(SimStoreRefused, OpenFailsWithALogLineAndLeavesTheFileAlone) {
    ScratchDir dir;
    const std::string knobs = GetParam().prepare(dir);
    const std::string file =
        knobs.substr(knobs.find('=') + 1, knobs.find('&') - knobs.find('=') - 1);
    const Bytes before = readFile(file);
    LogCapture log;
    const std::string path = "sim:headset?id=refused-" + std::string(GetParam().name) + "&" + knobs;
    std::string error;
    EXPECT_FALSE(SimRegistry::instance().deviceFor(path, &error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
    EXPECT_TRUE(log.has("SimDevice", error)) << error;
    EXPECT_EQ(readFile(file), before);
}

Bytes flipped(Bytes bytes, size_t at) {
    bytes.at(at) ^= 0x01;
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimStoreRefused,
    ::testing::Values(
        RefusedStore{"EmptyPath", [](const ScratchDir&) { return std::string("store="); },
                     "bad value '' for knob 'store'"},
        RefusedStore{"NotAStore",
                     [](const ScratchDir& d) {
                         writeFile(d.file("s"), {'h', 'e', 'l', 'l', 'o'});
                         return "store=" + d.file("s");
                     },
                     "is not a simulated-device store"},
        RefusedStore{"OlderFormat",
                     [](const ScratchDir& d) {
                         writeFile(d.file("s"), {'Z', 'S', 'I', 'M', 'S', 'T', 'O', 'R', 1, 0, 0, 1,
                                                 0, 0, 0, 1});
                         return "store=" + d.file("s");
                     },
                     "has format version 1; this simulator reads 2"},
        RefusedStore{"CutShort",
                     [](const ScratchDir& d) {
                         const std::string s = makeStore(d, "s");
                         Bytes b = readFile(s);
                         b.resize(b.size() - 100);
                         writeFile(s, b);
                         return "store=" + s;
                     },
                     "is damaged"},
        RefusedStore{"FlippedFlashBit",
                     [](const ScratchDir& d) {
                         const std::string s = makeStore(d, "s");
                         const Bytes b = readFile(s);
                         writeFile(s, flipped(b, b.size() - 1000));
                         return "store=" + s;
                     },
                     "is damaged (checksum mismatch)"},
        RefusedStore{"OtherModel",
                     [](const ScratchDir& d) { return "store=" + makeStore(d, "s", "earbuds"); },
                     "was made by a sim:earbuds device, not sim:headset"},
        RefusedStore{"OtherPartition",
                     [](const ScratchDir& d) {
                         return "store=" + makeStore(d, "s") + "&partition=0x200000:0x80000";
                     },
                     "holds the headset's partition 0x00100000:0x00200000"},
        RefusedStore{"OtherFlashSize",
                     [](const ScratchDir& d) {
                         return "store=" + makeStore(d, "s") + "&flash_size=0x400000";
                     },
                     "was made with flash_size 0x01000000"},
        RefusedStore{"SymbolicLink",
                     [](const ScratchDir& d) {
                         const std::string s = makeStore(d, "s");
                         std::error_code ec;
                         std::filesystem::create_symlink(s, d.file("link"), ec);
                         EXPECT_FALSE(ec) << ec.message();
                         return "store=" + d.file("link");
                     },
                     "is a symbolic link"},
        RefusedStore{"Directory",
                     [](const ScratchDir& d) {
                         std::filesystem::create_directory(d.file("dir"));
                         return "store=" + d.file("dir");
                     },
                     "is not a regular file"},
        RefusedStore{"NoSuchDirectory",
                     [](const ScratchDir& d) { return "store=" + d.file("missing/s"); },
                     "cannot write store file"}),
    [](const ::testing::TestParamInfo<RefusedStore>& info) { return info.param.name; });

TEST(SimStore, SecondDeviceOnTheSameFileIsRefusedWhileTheFirstLives) {
    ScratchDir dir;
    const std::string store = dir.file("shared.store");
    {
        SimFixture first("headset", "store=" + store);
        EXPECT_THROW(SimFixture("headset", "store=" + store + "&battery=5"), std::invalid_argument);
    }
    forgetDevices();
    EXPECT_NO_THROW(SimFixture("headset", "store=" + store + "&battery=5"));
}

}  // namespace
