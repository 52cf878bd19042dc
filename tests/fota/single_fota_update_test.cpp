// End-to-end runs of the single-device update through the exported C API against the simulated
// headset, on a compressed clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>

#include "fota/fota_settings.h"
#include "support/sim_fixture.h"
#include "update_flow_support.h"

using namespace fotatest;

namespace {

constexpr uint32_t kPartition = 0x00100000;  // the simulated headset's update partition

SimDeviceConfig headset() { return SimDeviceConfig::defaults(SimModel::Headset); }

// A device that already holds a verified 4-page image waiting for its commit.
SimDeviceConfig awaitingCommit(SimModel model = SimModel::Headset) {
    // The image is imageBytes(4 * kPage), the same call the tests use for the file they start
    // with, so the contents agree. With the state set to image-ready, a start needs no programming
    // and reaches the completion report quickly. A test that changes the size or seed on one side
    // only would run a full transfer instead.
    SimDeviceConfig config = SimDeviceConfig::defaults(model);
    config.agent.initialImage = imageBytes(4 * kPage);
    config.agent.fotaState = race::kStateImageReady;
    return config;
}

// Reports is a singleton that outlives a test, so SetUp empties it; otherwise a waitFor could be
// satisfied at once by the previous test's "Commit ok". The helpers are static and work on the
// fixture passed in or on that shared list, which is why tests running several updates must clear
// the list themselves between runs.
class SingleFotaUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override { Reports::instance().clear(); }

    // Reads straight from the simulated agent's flash rather than through the update protocol, so
    // the result does not depend on the code under test. The default address fits devices built
    // from the default configuration; a test that moves the partition has to pass its own start,
    // as the 16 MiB one does.
    static std::vector<uint8_t> partitionBytes(const SimFixture& fx, size_t length,
                                               uint32_t address = kPartition) {
        return fx.flash(SimRole::Agent, address, static_cast<uint32_t>(length));
    }

    // Runs the update until the image is reported complete; false on any other ending.
    static bool updateToIntegrityOk(const SimFixture& fx, const std::string& image) {
        // The session lives only as long as this call and is gone when the result is returned,
        // while the fixture belongs to the caller. Callers can therefore inspect flash, frames and
        // reports afterwards, or run a second update on the same simulated device.
        UpdateSession session(fx.path());
        if (!session.opened()) return false;
        session.start(image);
        return Reports::instance().waitFor(isIntegrityOk);
    }

    // Values come back in the order of the reports, across all runs since the last clear.
    // std::stoi throws on text that does not start with a number, so a malformed progress report
    // fails the test instead of being skipped.
    static std::vector<int> progressValues() {
        std::vector<int> values;
        for (const Report& r : Reports::instance().all()) {
            if (r.code == MsgId::FOTA_PROGRESS) values.push_back(std::stoi(r.text));
        }
        return values;
    }
};

TEST_F(SingleFotaUpdateTest, FreshUpdateWritesPaddedImageCommitsAndReconnects) {
    SimFixture fx(headset());
    const auto image = imageBytes(10 * kPage + 100);
    TempImage file(image);
    {
        UpdateSession session(fx.path());
        ASSERT_TRUE(session.opened());
        session.start(file.path());
        ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));

        EXPECT_EQ(partitionBytes(fx, 11 * kPage), padded(image));
        EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateImageReady);
        EXPECT_EQ(fx.count(race::kIdPartitionErase), 0u) << "an erased partition needs no erase";

        const std::vector<int> progress = progressValues();
        ASSERT_GE(progress.size(), 10u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), 100);
        const auto lastProgress = Reports::instance().find(
            [](const Report& r) { return r.code == MsgId::FOTA_PROGRESS && r.text == "100"; });
        const auto ready = Reports::instance().find(isIntegrityOk);
        ASSERT_TRUE(lastProgress && ready);
        EXPECT_LT(*lastProgress, *ready);

        applyNewFirmware(50);
        ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10011,
                                                StatusCode::STATUS_DFU_SUCCESS, "Commit ok"));
        EXPECT_EQ(fx.flashDifference(SimRole::Agent, image), "");
    }
    auto& reports = Reports::instance();
    const auto started =
        reports.find(MsgId::RECONNECTING, StatusCode::STATUS_RECONNECT, "Start to reconnect");
    ASSERT_TRUE(started);
    const auto attempt =
        reports.find(MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY, "Reconnect 1...", *started);
    ASSERT_TRUE(attempt);
    const auto connected =
        reports.find(MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK", *attempt);
    ASSERT_TRUE(connected);
    const auto newVersion = reports.find(
        [](const Report& r) { return r.code == MsgId::FW_VERSION && r.text == "1.0.1"; },
        *connected);
    const auto commitOk =
        reports.find(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS, "Commit ok");
    ASSERT_TRUE(newVersion && commitOk);
    EXPECT_LT(*connected, *commitOk);
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateCommitted);
    EXPECT_FALSE(fotaSettings().agentImage);
}

TEST_F(SingleFotaUpdateTest, DeviceBehindDongleIsCheckedUpdatedAndFoundAgainAfterCommit) {
    SimFixture fx(SimDeviceConfig::defaults(SimModel::Dongle));
    const auto image = imageBytes(6 * kPage);
    TempImage file(image);
    UpdateSession session(fx.path(), 1);
    ASSERT_TRUE(session.opened());

    requestDFUInfo();
    ASSERT_TRUE(Reports::instance().waitFor(MsgId::MMI_STATE_CHECK, StatusCode::STATUS_SUCCESS,
                                            "SPP connected"));
    ASSERT_TRUE(
        Reports::instance().waitFor(MsgId::FW_VERSION, StatusCode::STATUS_SUCCESS, "1.0.0"));
    fx.device().setRemoteLink(false);
    Reports::instance().clear();
    requestDFUInfo();
    ASSERT_TRUE(Reports::instance().waitFor(MsgId::MMI_STATE_CHECK, StatusCode::STATUS_FAIL,
                                            "SPP is disconnected"));
    fx.device().setRemoteLink(true);

    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    EXPECT_EQ(partitionBytes(fx, image.size()), image);
    applyNewFirmware(50);
    ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS,
                                            "Commit ok"));
    EXPECT_EQ(fx.flashDifference(SimRole::Agent, image), "");
    EXPECT_TRUE(
        Reports::instance().find(MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK"));
    // The state query's version result is reported after its callback, which reports the commit.
    EXPECT_TRUE(
        Reports::instance().waitFor(MsgId::FW_VERSION, StatusCode::STATUS_SUCCESS, "1.0.1", 10000));
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateCommitted);
}

// What is already on the device decides what is erased and programmed.
TEST_F(SingleFotaUpdateTest, ResumptionWritesOnlyWhatTheDeviceLacks) {
    constexpr size_t kPages = 70;  // two digest blocks: pages 0-63 and 64-68, then the last page
    const auto image = imageBytes(kPages * kPage);
    const auto otherImage = imageBytes(kPages * kPage, 99);
    auto pageAddress = [](size_t page) { return kPartition + static_cast<uint32_t>(page * kPage); };

    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> initialFlash;
        uint16_t state;
        std::function<void(const std::vector<SimFrame>&)> check;
    };
    const std::vector<Case> cases = {
        {"FirstPartWrittenRestErased",
         [&] { return std::vector<uint8_t>(image.begin(), image.begin() + 40 * kPage); }, 0xFFFF,
         [&](const std::vector<SimFrame>& frames) {
             EXPECT_TRUE(erasedPages(frames).empty());
             const auto chunks = programmedChunks(frames);
             ASSERT_FALSE(chunks.empty());
             EXPECT_EQ(*std::min_element(chunks.begin(), chunks.end()), pageAddress(40));
             EXPECT_EQ(chunks.size(), 30u * 16u) << "each chunk of the missing pages once";
         }},
        {"WholeImageWritten", [&] { return image; }, 0xFFFF,
         [&](const std::vector<SimFrame>& frames) {
             EXPECT_TRUE(erasedPages(frames).empty());
             EXPECT_EQ(countCommands(frames, race::kIdPageProgram), 0u);
             EXPECT_EQ(countCommands(frames, race::kIdPartitionSha256), 7u)
                 << "compared: page 0, the rest of the first block, the second block and the "
                    "last page; read back: two blocks and the last page";
         }},
        {"PageInSecondBlockDiffers",
         [&] {
             auto flash = image;
             std::copy_n(otherImage.begin() + 66 * kPage, kPage, flash.begin() + 66 * kPage);
             return flash;
         },
         0xFFFF,
         [&](const std::vector<SimFrame>& frames) {
             // The differing block is narrowed down to the page: only it is rewritten.
             EXPECT_EQ(erasedPages(frames), std::vector<uint32_t>{pageAddress(66)});
             const auto chunks = programmedChunks(frames);
             ASSERT_FALSE(chunks.empty());
             EXPECT_EQ(*std::min_element(chunks.begin(), chunks.end()), pageAddress(66));
             EXPECT_LT(*std::max_element(chunks.begin(), chunks.end()), pageAddress(67));
             EXPECT_EQ(chunks.size(), 16u);
         }},
        {"ImageReadyStateGoesStraightToSuccess", [&] { return image; }, race::kStateImageReady,
         [&](const std::vector<SimFrame>& frames) {
             // Only the inquiry (for the partition) and the read-back of the waiting image.
             EXPECT_EQ(countCommands(frames, race::kIdFotaInquiry), 1u);
             EXPECT_EQ(countCommands(frames, race::kIdFotaStart), 0u);
             EXPECT_EQ(countCommands(frames, race::kIdPartitionSha256), 3u);
             EXPECT_EQ(countCommands(frames, race::kIdWriteState), 0u);
             EXPECT_EQ(countCommands(frames, race::kIdPartitionEraseStatus), 0u);
             EXPECT_EQ(countCommands(frames, race::kIdPageProgram), 0u);
             EXPECT_TRUE(Reports::instance().find(MsgId::FOTA_MODE_STATE, StatusCode::STATUS_NOTIFY,
                                                  "Status: STATUS_STARTED"));
         }},
    };

    TempImage file(image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reports::instance().clear();
        SimDeviceConfig config = headset();
        config.agent.initialImage = c.initialFlash();
        config.agent.fotaState = c.state;
        SimFixture fx(config);
        ASSERT_TRUE(updateToIntegrityOk(fx, file.path()));
        EXPECT_EQ(partitionBytes(fx, image.size()), image);
        c.check(fx.frames());
    }
}

// Frames a complete update of image on a fresh device of this config receives, in order.
std::vector<SimFrame> baselineFrames(const SimDeviceConfig& config, const std::string& image) {
    // Records an undisturbed run so that other tests can place a fault at a chosen frame. That
    // works only if a later run with the same configuration sends the same frames up to that
    // point, so callers must change nothing but the faults. EXPECT is used because the fatal
    // ASSERT macros need a function returning void.
    SimFixture fx(config);
    UpdateSession session(fx.path());
    session.start(image);
    EXPECT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    // Without this the completion report of the recording run would remain in the list and satisfy
    // the caller's next wait before its own update had got anywhere.
    Reports::instance().clear();
    return fx.frames();
}

// Index (from 1, as the device counts frames) of the nth frame carrying cmdId.
uint32_t frameNumber(const std::vector<SimFrame>& frames, uint16_t cmdId, size_t nth) {
    // Only commands with the wanted id are counted, but the result is the position among all
    // frames received. If such commands sit at indexes 4 and 9, asking for the second gives 10.
    // Fewer than nth matches give 0, which is no valid frame number, so callers must check for it
    // before using the result as a fault position.
    size_t seen = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].cmdId == cmdId && frames[i].raceType == race::kTypeCommand && ++seen == nth) {
            return static_cast<uint32_t>(i + 1);
        }
    }
    return 0;
}

// A transfer cut short (the device cancels it) leaves page 0 without its first chunk (programmed
// last) and the page being written part programmed. The resume programs exactly the chunks the
// device lacks, each once, without an erase: page 0's first chunk and the cut page's rest
// included, and nothing of the first block again.
TEST_F(SingleFotaUpdateTest, ResumeAfterACutTransferSendsOnlyTheMissingChunks) {
    constexpr size_t kPages = 70;  // the first block (64 pages) and six more
    const auto image = imageBytes(kPages * kPage);
    TempImage file(image);
    const std::vector<uint8_t> expected = padded(image);
    // Cut after this many program answers (three chunks each; more are in flight): inside page
    // 0, inside the first block, beyond it.
    for (const uint32_t cutAfter : {2u, 100u, 330u}) {
        SCOPED_TRACE(cutAfter);
        Reports::instance().clear();
        SimDeviceConfig config = headset();
        config.faults.cancelAfterPrograms = cutAfter;
        // A gentler clock than the default: two whole transfers, whose answers must not be late
        // enough to be sent again, even on a loaded machine.
        SimFixture fx(config, 0.05);
        {
            UpdateSession session(fx.path());
            ASSERT_TRUE(session.opened());
            session.start(file.path());
            ASSERT_TRUE(Reports::instance().waitFor(
                [](const Report& r) { return r.code == MsgId::DEVICE_CANCEL; }));
            SimFixture::waitUntil([] { return false; }, 2000);  // frames in flight land
        }
        const std::vector<uint8_t> held = partitionBytes(fx, expected.size());
        std::multiset<uint32_t> missing;
        for (size_t at = 0; at < expected.size(); at += race::kChunkDataSize) {
            if (!std::equal(expected.begin() + at, expected.begin() + at + race::kChunkDataSize,
                            held.begin() + at)) {
                missing.insert(kPartition + static_cast<uint32_t>(at));
            }
        }
        ASSERT_FALSE(missing.empty());
        ASSERT_NE(held[0], expected[0]) << "the image's first chunk is still missing";

        fx.device().clearFrames();
        Reports::instance().clear();
        ASSERT_TRUE(updateToIntegrityOk(fx, file.path()));
        const auto frames = fx.frames();
        EXPECT_TRUE(erasedPages(frames).empty());
        const auto chunks = programmedChunks(frames);
        EXPECT_EQ(std::multiset<uint32_t>(chunks.begin(), chunks.end()), missing);
        EXPECT_EQ(chunks.back(), kPartition) << "the image's first chunk still goes last";
        EXPECT_EQ(partitionBytes(fx, expected.size()), expected);
    }
}

// One undisturbed run supplies the frame numbers; then the device is unplugged at eight points,
// from the erase-status query to the integrity check. After each loss a second update on the same
// device must complete and leave the new image. This shows that what a partial run leaves in flash
// never gets mistaken for finished work.
TEST_F(SingleFotaUpdateTest, UnpluggedAtAnyStageAndStartedAgainEndsWithTheImage) {
    constexpr size_t kPages = 24;
    // The image is 300 bytes short of 24 pages, so the final comparison covers the padding as
    // well. The old contents fill all 24 pages with a different seed, which makes erasing
    // necessary and gives the erase points below something to hit.
    const auto image = imageBytes(kPages * kPage - 300);
    TempImage file(image);
    SimDeviceConfig config = headset();
    config.agent.initialImage = imageBytes(kPages * kPage, 42);  // an older image to replace

    const auto frames = baselineFrames(config, file.path());
    const size_t programs = countCommands(frames, race::kIdPageProgram);
    ASSERT_GT(programs, 10u);
    // Positions are taken from the recorded run. The middle erase is the twelfth (24 / 2), and the
    // middle program depends on how many were counted. Programming ends with the image's first
    // chunk, so a loss at the last program command leaves the image without its beginning.
    const std::vector<std::pair<const char*, uint32_t>> points = {
        {"erase-status query", frameNumber(frames, race::kIdPartitionEraseStatus, 1)},
        {"digest query", frameNumber(frames, race::kIdPartitionSha256, 1)},
        {"first erase", frameNumber(frames, race::kIdPartitionErase, 1)},
        {"middle erase", frameNumber(frames, race::kIdPartitionErase, kPages / 2)},
        {"first program", frameNumber(frames, race::kIdPageProgram, 1)},
        {"middle program", frameNumber(frames, race::kIdPageProgram, programs / 2)},
        {"last program (the image's first chunk)",
         frameNumber(frames, race::kIdPageProgram, programs)},
        {"integrity check", frameNumber(frames, race::kIdCheckIntegrity, 1)},
    };

    for (const auto& [name, frameNo] : points) {
        SCOPED_TRACE(name);
        ASSERT_NE(frameNo, 0u);
        Reports::instance().clear();
        SimDeviceConfig faulty = config;
        faulty.faults.unplugAfterFrames = frameNo;
        faulty.faults.replugAfterMs = 2000;
        SimFixture fx(faulty);
        {
            // The scope closes the interrupted session before the second one is opened on the same
            // path. The loss must have been reported by then, and no completion with it; an
            // integrity report here would mean that a broken transfer was accepted.
            UpdateSession session(fx.path());
            ASSERT_TRUE(session.opened());
            session.start(file.path());
            ASSERT_TRUE(Reports::instance().waitFor(
                [](const Report& r) { return r.text == "DEVICE_NOT_CONNECTED"; }));
            EXPECT_FALSE(Reports::instance().find(isIntegrityOk));
        }
        // The replug comes two seconds after the loss, so the path cannot be opened again at once.
        // Clearing the reports after that keeps the disconnection messages of the first run out of
        // the second.
        ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.device().present(); }));
        Reports::instance().clear();
        ASSERT_TRUE(updateToIntegrityOk(fx, file.path()));
        EXPECT_EQ(partitionBytes(fx, kPages * kPage), padded(image));
        EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateImageReady);
    }
}

TEST_F(SingleFotaUpdateTest, ImageTooLargeForPartitionFailsBeforeAnyErase) {
    SimDeviceConfig config = headset();
    // Of the 16 pages the image may use 15. The file is one byte longer than 15 pages and would
    // need a sixteenth once padded, which makes it the smallest image that has to be refused.
    config.agent.partition.length = 16 * kPage;  // room for 15 pages
    config.agent.initialImage = imageBytes(8 * kPage, 7);
    SimFixture fx(config);
    TempImage file(imageBytes(15 * kPage + 1));
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    session.start(file.path());
    // The refusal arrives with the timeout status, not with a plain failure, and the reason is
    // only part of the text; hence the substring search in place of an exact match.
    ASSERT_TRUE(Reports::instance().waitFor([](const Report& r) {
        return r.status == StatusCode::STATUS_TIMEOUT &&
               r.text.find("FOTA_BIN_FILE_SIZE_TOO_LARGE") != std::string::npos;
    }));
    const auto frames = fx.frames();
    EXPECT_EQ(countCommands(frames, race::kIdPartitionEraseStatus), 0u);
    EXPECT_EQ(countCommands(frames, race::kIdPartitionErase), 0u);
    EXPECT_EQ(countCommands(frames, race::kIdPageProgram), 0u);
    // Besides the absence of erase and program commands, the old contents are compared byte by
    // byte: a refused update must leave the device with what it had.
    EXPECT_EQ(partitionBytes(fx, 8 * kPage), imageBytes(8 * kPage, 7));
}

// Descriptors of this process open on the file at path (0 where /proc does not tell).
size_t openDescriptorsOf(const std::string& path) {
    std::error_code ec;
    const auto file = std::filesystem::canonical(path, ec);
    size_t open = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(fd.path(), linkError);
        if (!linkError && !ec && target == file) ++open;
    }
    return open;
}

// The image file changes once the first program command has reached the device: the library
// reads the pages from the file it opened and checks each against its digest taken at the load.
// Bytes written over that file in place end the update with the reason before they are sent, and
// nothing is committed; a file renamed over its path is not the one opened, and the update goes
// on with the bytes loaded.
TEST_F(SingleFotaUpdateTest, AnImageFileChangedDuringTheUpdateNeverReachesTheDevice) {
    const auto image = imageBytes(3 * kPage);
    const auto other = imageBytes(3 * kPage, 99);
    const auto writeOver = [&](const std::string& path) {
        std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out)
            .write(reinterpret_cast<const char*>(other.data()),
                   static_cast<std::streamsize>(other.size()));
    };
    // Windows may refuse to replace a file that is open: the update then goes on all the same.
    const auto replace = [&](const std::string& path) {
        const std::string next = path + ".new";
        std::ofstream(next, std::ios::binary)
            .write(reinterpret_cast<const char*>(other.data()),
                   static_cast<std::streamsize>(other.size()));
        std::error_code ec;
        std::filesystem::rename(next, path, ec);
    };
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
        bool commits;
    } cases[] = {{"written over in place", writeOver, false},
                 {"replaced by a rename", replace, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reports::instance().clear();
        SimFixture fx(headset());
        TempImage file(image);
        std::atomic<bool> changed{false};
        fx.device().setFrameObserver([&](const SimFrame& f) {
            if (f.cmdId == race::kIdPageProgram && !changed.exchange(true)) c.change(file.path());
        });
        // The image file is open while the update lives, and closed by close_1.
        struct ClosedAtTheEnd {
            ~ClosedAtTheEnd() { EXPECT_EQ(openDescriptorsOf(path), 0u) << path; }
            std::string path;
        } closed{file.path()};
        UpdateSession session(fx.path());
        ASSERT_TRUE(session.opened());
        session.start(file.path());
        if (c.commits) {
            ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk))
                << describe(Reports::instance().all());
            applyNewFirmware(50);
            ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10011,
                                                    StatusCode::STATUS_DFU_SUCCESS, "Commit ok"));
            EXPECT_EQ(fx.flashDifference(SimRole::Agent, image), "");
            fx.device().setFrameObserver(nullptr);
            continue;
        }
        ASSERT_TRUE(Reports::instance().waitFor([](const Report& r) {
            return r.status == StatusCode::STATUS_FAIL &&
                   r.text.find(
                       "FOTA_BIN_FILE_NOT_FOUND: the image file changed during the "
                       "update: page 1") != std::string::npos;
        })) << describe(Reports::instance().all());
        SimFixture::waitUntil([] { return false; }, 2000);
        fx.device().setFrameObserver(nullptr);
        EXPECT_TRUE(changed);
        EXPECT_FALSE(Reports::instance().find(isIntegrityOk));
        EXPECT_EQ(fx.count(race::kIdCheckIntegrity), 0u);
        EXPECT_EQ(fx.count(race::kIdCommit), 0u);
        EXPECT_NE(fx.device().fotaState(SimRole::Agent), race::kStateImageReady);
        const auto held = partitionBytes(fx, 3 * kPage);
        for (size_t at = 0; at < held.size(); at += 256) {
            EXPECT_FALSE(std::equal(held.begin() + at, held.begin() + at + 256, other.begin() + at))
                << "chunk at " << at << " of the changed file reached the device";
        }
    }
}

// Three ways a run once ended in "Commit ok" with another image on the device. Each run goes as
// far as it can; whatever it reports, a "Commit ok" needs the flash to hold the image.
TEST_F(SingleFotaUpdateTest, NoCommitOkUnlessTheFlashHoldsTheImage) {
    constexpr size_t kPages = 16;
    const auto image = imageBytes(kPages * kPage);
    const auto oldImage = imageBytes(kPages * kPage, 42);
    auto almostImage = image;  // 15 of 16 pages are the image's
    // Page 5 alone is taken from the old image. A device holding this and claiming image-ready
    // looks finished by its state, so only comparing the contents with the file can reveal the
    // difference.
    std::copy_n(oldImage.begin() + 5 * kPage, kPage, almostImage.begin() + 5 * kPage);
    TempImage file(image);

    struct Case {
        const char* name;
        std::function<void(SimDeviceConfig&)> setUp;
        bool mayCommit;  // false: the start must fail before anything is erased
    };
    const Case cases[] = {
        {"OneWrongBitInTheEraseBitmap",  // page 3 of an old image reported erased
         [&](SimDeviceConfig& c) {
             c.agent.initialImage = oldImage;
             // The damage is limited to the first erase-status answer. Counting pages from the
             // most significant bit, page 3 has the mask 0x80 >> 3 = 0x10, so flipping that bit
             // makes a page with old data look erased. Programming it without an erase would leave
             // wrong contents, which the update has to notice and repair.
             c.faults.flipAnswers = {SimAnswerMatch::command(race::kIdPartitionEraseStatus, 1)};
             c.faults.flipByteFromEnd = 2;
             c.faults.flipMask = 0x10;
         },
         true},
        {"PartitionOfOnePage", [](SimDeviceConfig& c) { c.agent.partition.length = kPage; }, false},
        {"AnotherVerifiedImageWaits",
         [&](SimDeviceConfig& c) {
             c.agent.initialImage = almostImage;
             c.agent.fotaState = race::kStateImageReady;
         },
         true},
    };
    // One case's fatal failure ends that case only.
    auto run = [&](const Case& c) {
        Reports::instance().clear();
        SimDeviceConfig config = headset();
        // The case alters the configuration before the fixture is built from it, so the simulated
        // device starts with the altered flash, state and faults.
        c.setUp(config);
        SimFixture fx(config);
        UpdateSession session(fx.path());
        ASSERT_TRUE(session.opened());
        session.start(file.path());
        if (!c.mayCommit) {
            ASSERT_TRUE(Reports::instance().waitFor([](const Report& r) {
                return r.status == StatusCode::STATUS_TIMEOUT &&
                       r.text.find("WRONG_PARTITION_ADDR") != std::string::npos;
            })) << describe(Reports::instance().all());
            const auto frames = fx.frames();
            EXPECT_EQ(countCommands(frames, race::kIdPartitionErase), 0u);
            EXPECT_EQ(countCommands(frames, race::kIdPageProgram), 0u);
            EXPECT_FALSE(Reports::instance().find(isIntegrityOk));
            // Such a case ends here without a commit: the start was refused, so there is no image
            // to apply, and the checks below do not concern it.
            return;
        }
        ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk))
            << describe(Reports::instance().all());
        // The flash is compared before the commit and again after it. The first check ties the
        // completion report to the real contents, the second does the same for the success report.
        EXPECT_EQ(fx.flashDifference(SimRole::Agent, image), "");
        applyNewFirmware(50);
        ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10011,
                                                StatusCode::STATUS_DFU_SUCCESS, "Commit ok"));
        EXPECT_EQ(fx.flashDifference(SimRole::Agent, image), "");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// The commit's answer lost, damaged or refused: the device is reconnected and its state read
// tells what happened; no retry timeout and no guess.
TEST_F(SingleFotaUpdateTest, CommitWithoutItsAnswerIsJudgedByTheStateReadAfterTheReboot) {
    struct Case {
        const char* name;
        SimModel model;
        uint8_t target;
        std::function<void(SimFaults&)> fault;
        const char* outcome;  // the text of the 10011 report
    };
    // Selects the answer to the first commit command. The same selector serves for dropping,
    // garbling and changing the status, so the cases differ only in what happens to that one
    // answer.
    const auto commitAnswer = SimAnswerMatch::command(race::kIdCommit, 1);
    const Case cases[] = {
        {"AnswerDropped", SimModel::Headset, 0,
         [&](SimFaults& f) { f.dropAnswers = {commitAnswer}; }, "Commit ok"},
        {"AnswerGarbled", SimModel::Headset, 0,
         [&](SimFaults& f) { f.garbleAnswers = {commitAnswer}; }, "Commit ok"},
        {"WrongStatusButCommitted", SimModel::Headset, 0,
         [&](SimFaults& f) { f.wrongStatusAnswers = {commitAnswer}; }, "Commit ok"},
        {"AnswerDroppedAndNotTaken", SimModel::Headset, 0,
         [&](SimFaults& f) {
             // With the answer dropped and the commit not taken, the host sees the same silence as
             // in the first case. Only the state read after the reconnection can tell the two
             // apart, and here it has to lead to "Commit fail".
             f.dropAnswers = {commitAnswer};
             f.agentCommitFails = true;
         },
         "Commit fail"},
        {"AnswerDroppedBehindDongle", SimModel::Dongle, 1,
         [&](SimFaults& f) { f.dropAnswers = {commitAnswer}; }, "Commit ok"},
    };
    const auto image = imageBytes(4 * kPage);
    TempImage file(image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reports::instance().clear();
        SimDeviceConfig config = SimDeviceConfig::defaults(c.model);
        c.fault(config.faults);
        SimFixture fx(config);
        UpdateSession session(fx.path(), c.target);
        ASSERT_TRUE(session.opened());
        session.start(file.path());
        ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
        applyNewFirmware(50);
        // Waits for any report with this code and compares its text afterwards. Waiting for the
        // expected text directly would turn a wrong outcome into a mere expiry of the wait; this
        // way the list of reports in the message shows what came instead.
        ASSERT_TRUE(Reports::instance().waitFor([](const Report& r) {
            return r.code == MsgId::FOTA_STATE_10011;
        })) << describe(Reports::instance().all());
        EXPECT_TRUE(Reports::instance().find([&](const Report& r) {
            return r.code == MsgId::FOTA_STATE_10011 && r.text == c.outcome;
        })) << describe(Reports::instance().all());
        EXPECT_FALSE(Reports::instance().find([](const Report& r) {
            return r.status == StatusCode::STATUS_TIMEOUT;
        })) << describe(Reports::instance().all());
        // Holds for the failed commit too: the transfer was complete before the commit was sent,
        // so the flash contains the image whatever became of the commit.
        EXPECT_EQ(fx.flashDifference(SimRole::Agent, image), "");
    }
}

// Unplugged while its version is read after the reboot: the commit ends at once as unknown.
TEST_F(SingleFotaUpdateTest, UnplugWhileTheStateIsReadAfterTheRebootEndsAtOnce) {
    const auto image = imageBytes(4 * kPage);
    TempImage file(image);
    // The first run measures how many frames the device has received when the commit arrives. If
    // the commit is frame 200, the second run unplugs the device at frame 201, the first one after
    // the reboot. Both runs must therefore use the same configuration and image.
    size_t framesToCommit = 0;
    {
        SimFixture fx(headset());
        UpdateSession session(fx.path());
        ASSERT_TRUE(session.opened());
        session.start(file.path());
        ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
        applyNewFirmware(50);
        ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.count(race::kIdCommit) == 1; }));
        // Taken as soon as the commit is seen and before the success report is awaited. Later the
        // frames sent after the reconnection would be included, and the fault would strike too
        // late.
        framesToCommit = fx.frames().size();
        ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10011,
                                                StatusCode::STATUS_DFU_SUCCESS, "Commit ok"));
    }
    Reports::instance().clear();
    SimDeviceConfig config = headset();
    config.faults.unplugAfterFrames =
        static_cast<uint32_t>(framesToCommit + 1);  // the version read
    SimFixture fx(config);
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    applyNewFirmware(50);
    ASSERT_TRUE(
        Reports::instance().waitFor(MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK"));
    // Measured from the moment the connection report was noticed. The limit of 8 s leaves 3 s
    // beyond the 5 s wait before the query, so repeated attempts at an unreachable device would
    // exceed it.
    const int64_t connectedAt = zorvel::timing::nowMs();
    ASSERT_TRUE(Reports::instance().waitFor([](const Report& r) {
        return r.code == MsgId::FOTA_STATE_10011 && r.status == StatusCode::STATUS_FAIL;
    })) << describe(Reports::instance().all());
    // The query waits 5 s after "Connect OK"; the loss must end it then, not after the retries.
    EXPECT_LT(zorvel::timing::nowMs() - connectedAt, 8000);
    // rfind with start position 0 can match only at the beginning, which makes this a test for a
    // prefix; whatever details follow it in the text do not matter.
    EXPECT_TRUE(Reports::instance().find([](const Report& r) {
        return r.text.rfind("Commit outcome unknown: link lost", 0) == 0;
    })) << describe(Reports::instance().all());
    EXPECT_FALSE(Reports::instance().find([](const Report& r) {
        return r.text == "Commit ok" || r.status == StatusCode::STATUS_TIMEOUT;
    }));
}

TEST_F(SingleFotaUpdateTest, MissingImageFileIsReportedInsteadOfVerifyingOldContents) {
    // The partition already holds a complete image: without the file check, the empty chain
    // would verify it and report it as the new one.
    SimDeviceConfig config = headset();
    config.agent.initialImage = imageBytes(8 * kPage, 7);
    SimFixture fx(config);
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    session.start("/nonexistent/zorvel/image.bin");
    ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10010, StatusCode::STATUS_FAIL,
                                            "FOTA_BIN_FILE_NOT_FOUND"));
    // A condition that is always false makes waitUntil simply let the given time pass, and its
    // result is ignored. Other tests use the same idiom. Here it gives an update that went on in
    // spite of the error three seconds to show itself in the reports or frames.
    SimFixture::waitUntil([] { return false; }, 3000);
    EXPECT_FALSE(Reports::instance().find(isIntegrityOk));
    EXPECT_EQ(fx.count(race::kIdFotaInquiry), 0u);
    EXPECT_EQ(fx.count(race::kIdWriteState), 0u);
}

// A cancel request of the device is answered where it came from: a headset's on the local link,
// that of a device behind a dongle behind the dongle (recipient 0x80, which every frame of such a
// device carries).
struct CancelCase {
    const char* name;
    SimModel model;
    uint8_t target;
    uint8_t recipient;  // of the request, and of the stop frames that answer it
};
// GoogleTest finds this overload through the namespace of the type and prints the name of the
// case. Without it a failing parameter would be shown as the raw bytes of the struct.
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base. SetUp and the helpers are inherited unchanged.
class DeviceCancelRequestTest : public SingleFotaUpdateTest,
                                public ::testing::WithParamInterface<CancelCase> {};

TEST_P(DeviceCancelRequestTest, IsAnsweredWithStopFramesAndEndsTheUpdate) {
    const CancelCase& c = GetParam();
    SimDeviceConfig config = SimDeviceConfig::defaults(c.model);
    // The request comes after three program commands, early in an image of 12 pages, so most of
    // the transfer is still ahead and continued programming would show. The reason 2 is expected
    // to return as the last byte of the indication checked below.
    config.faults.cancelAfterPrograms = 3;
    config.faults.cancelReason = 2;
    SimFixture fx(config);
    TempImage file(imageBytes(12 * kPage));
    UpdateSession session(fx.path(), c.target);
    ASSERT_TRUE(session.opened());
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(MsgId::DEVICE_CANCEL, StatusCode::STATUS_FAIL,
                                            "Device_Cancelled_FOTA_TIMEOUT"));

    std::vector<SimFrame> stops;
    ASSERT_TRUE(SimFixture::waitUntil([&] {
        // The predicate runs repeatedly and scans the full list of frames each time, so the
        // earlier result has to be discarded or the same stop frame would be counted twice.
        stops.clear();
        for (const SimFrame& f : fx.frames()) {
            if (f.cmdId == race::kIdCancel && f.raceType != race::kTypeCommand) stops.push_back(f);
        }
        return stops.size() >= 2;
    }));
    // The wait ends at two or more, so the exact number is checked separately. The order matters
    // as well: the response to the request comes first, the indication that carries the reason
    // second.
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].raceType, race::kTypeResponse);
    EXPECT_EQ(stops[0].payload, std::vector<uint8_t>({0x00}));
    EXPECT_EQ(stops[1].raceType, race::kTypeIndication);
    EXPECT_EQ(stops[1].payload, std::vector<uint8_t>({0x00, 0x00, 0x02}));
    for (const SimFrame& stop : stops) {
        EXPECT_EQ(stop.recipient, c.recipient);
        EXPECT_EQ(stop.role, SimRole::Agent) << "the stop frames reach the device that asked";
    }

    // The count is taken once the stop frames have arrived. After five more seconds it may have
    // grown by at most three, for commands already sent when the update ended.
    const size_t programs = fx.count(race::kIdPageProgram);
    SimFixture::waitUntil([] { return false; }, 5000);
    EXPECT_LE(fx.count(race::kIdPageProgram), programs + 3) << "only frames already in flight";
    EXPECT_FALSE(Reports::instance().find(isIntegrityOk));
}

// The lambda uses the case name as the suffix of the test name. GoogleTest requires these to be
// unique and free of spaces and punctuation, which new cases must respect.
INSTANTIATE_TEST_SUITE_P(
    Senders, DeviceCancelRequestTest,
    ::testing::Values(CancelCase{"Headset", SimModel::Headset, 0, race::kRecipientLocal},
                      CancelCase{"BehindDongle", SimModel::Dongle, 1, race::kRecipientDongle}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleFotaUpdateTest, DeviceSilentWhileImageAwaitsCommitEndsThePing) {
    SimDeviceConfig config = awaitingCommit();
    SimFixture fx(config);
    TempImage file(imageBytes(4 * kPage));
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    // The first ping has to be seen before the device falls silent; otherwise the failure below
    // could come from another command, or from a ping timer that had not yet started.
    ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.count(race::kIdFotaPing) >= 1; }, 20000))
        << "the device is pinged while the image waits";

    // The faults are changed while the device is running. Dropping all answers from here on leaves
    // the device connected but mute, a different situation from the unplugging used in other
    // tests.
    fx.editFaults([](SimFaults& f) { f.dropAnswers = {SimAnswerMatch::all()}; });
    ASSERT_TRUE(Reports::instance().waitFor([](const Report& r) {
        const bool pingTimeout =
            r.status == StatusCode::STATUS_TIMEOUT && r.text.find("FOTA_PING") != std::string::npos;
        const bool pingFail = r.code == MsgId::PING_FAILURE &&
                              r.status == StatusCode::STATUS_FAIL && r.text == "PING_FAIL";
        return pingTimeout || pingFail;
    }));
    const size_t pings = fx.count(race::kIdFotaPing);
    // Forty seconds is twice the time allowed for the first ping to appear, so a timer still
    // running after the failure would have had the chance to send another.
    SimFixture::waitUntil([] { return false; }, 40000);
    EXPECT_EQ(fx.count(race::kIdFotaPing), pings) << "no ping after the failure";
}

TEST_F(SingleFotaUpdateTest, DeviceThatNeverComesBackAfterCommitEndsWithRebootFail) {
    SimDeviceConfig config = awaitingCommit();
    config.faults.lostAfterCommit = true;
    // All reconnection attempts have to run out here, hence the strong compression of the clock
    // and the long limit of 200000 on the wait for the final failure.
    SimFixture fx(config, 0.01);
    TempImage file(imageBytes(4 * kPage));
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    applyNewFirmware(50);
    ASSERT_TRUE(Reports::instance().waitFor(MsgId::RECONNECTING, StatusCode::STATUS_FAIL,
                                            "REBOOT_FAIL", 200000));
    const auto all = Reports::instance().all();
    // Only the notifications of single attempts carry this status. The opening "Start to
    // reconnect" and the closing "REBOOT_FAIL" share the code but not the status, so neither is
    // included in the 30.
    const auto attempts = std::count_if(all.begin(), all.end(), [](const Report& r) {
        return r.code == MsgId::RECONNECTING && r.status == StatusCode::STATUS_NOTIFY;
    });
    EXPECT_EQ(attempts, 30);
    EXPECT_FALSE(
        Reports::instance().find(MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK"));
    EXPECT_FALSE(Reports::instance().find(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS,
                                          "Commit ok"));
}

// An application that gives up while the control reconnects after the commit (close_1, or
// clearResource) gets control back at once, although the reconnection holds the control's lock
// through waits of seconds on the receive thread that closing joins; and the reconnection then
// reports and sends nothing more.
struct AbandonCase {
    // A case describes a moment in the reconnection and the call that gives up at that moment. The
    // moment is reached by waiting for a report and, where that is not precise enough, for a log
    // line after it.
    const char* name;
    SimModel model;
    uint8_t target;
    bool deviceLost;  // never back from the reboot (otherwise back after it)
    // The report after which the work is abandoned (the reconnection then is in a wait), or the
    // report before and the log line that starts the wait.
    int32_t code;
    int32_t status;
    const char* text;
    const char* waitLogLine;  // or null
    void (*abandon)();
};
void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.name; }

// Far below the shortest wait left in any case (5 s), far above what abandoning takes.
constexpr int64_t kPromptMs = 2500;

class AbandonedReconnectionTest : public SingleFotaUpdateTest,
                                  public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonedReconnectionTest, ReturnsAtOnceAndTheReconnectionStops) {
    const AbandonCase& c = GetParam();
    SimDeviceConfig config = awaitingCommit(c.model);
    config.faults.lostAfterCommit = c.deviceLost;
    // A milder compression than elsewhere: the duration of one call is measured.
    SimFixture fx(config, 0.2);
    TempImage file(imageBytes(4 * kPage));
    UpdateSession session(fx.path(), c.target);
    ASSERT_TRUE(session.opened());
    // Created before the update starts, so the line cannot pass unnoticed while the test still
    // waits for the report. When the case names no log line, the watch is not consulted.
    LogWatch waitStart(c.waitLogLine ? c.waitLogLine : "");
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    applyNewFirmware(50);
    ASSERT_TRUE(Reports::instance().waitFor(c.code, c.status, c.text));
    if (c.waitLogLine) {
        ASSERT_TRUE(waitStart.waitSeen());
    }

    const AbandonOutcome after = abandonAndWatch(c.abandon, fx);
    EXPECT_LT(after.tookMs, kPromptMs);
    // At most the link layer's notice that a device it can no longer read has gone.
    for (const Report& r : after.laterReports) {
        EXPECT_EQ(r.status, StatusCode::STATUS_DISCONNECTED) << describe(after.laterReports);
    }
    EXPECT_LE(after.laterFrames, 1u) << "only a frame already in flight";
    EXPECT_FALSE(Reports::instance().find(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS,
                                          "Commit ok"));
}

// The device comes back in only one case, the one that waits for "Connect OK"; in the others it
// stays lost, so the reconnection is still trying when it is abandoned. Both ways of giving up
// take no arguments and return nothing, which lets the table hold them as plain function pointers.
INSTANTIATE_TEST_SUITE_P(
    Moments, AbandonedReconnectionTest,
    ::testing::Values(AbandonCase{"CloseBetweenReopenAttempts", SimModel::Headset, 0, true,
                                  MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY, "Reconnect 1...",
                                  nullptr, &close_1},
                      AbandonCase{"ClearResourceBetweenReopenAttempts", SimModel::Headset, 0, true,
                                  MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY, "Reconnect 1...",
                                  nullptr, &clearResource},
                      AbandonCase{"ClearResourceBeforeTheStateQuery", SimModel::Headset, 0, false,
                                  MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK",
                                  nullptr, &clearResource},
                      AbandonCase{"CloseBeforeTheFirstPollBehindDongle", SimModel::Dongle, 1, true,
                                  MsgId::RECONNECTING, StatusCode::STATUS_RECONNECT,
                                  "Start to reconnect", nullptr, &close_1},
                      // The poll's answer ends the query; the wait before the next poll follows it.
                      AbandonCase{"ClearResourceBetweenPollsBehindDongle", SimModel::Dongle, 1,
                                  true, MsgId::RECONNECTING, StatusCode::STATUS_NOTIFY,
                                  "Reconnect 1...", "Device reconnect", &clearResource}),
    [](const auto& info) { return std::string(info.param.name); });

// Work abandoned before the commit must not cut the commit's own reconnection short.
TEST_F(SingleFotaUpdateTest, CommitAfterAbandonedWorkStillReconnects) {
    SimDeviceConfig config = awaitingCommit();
    SimFixture fx(config);
    TempImage file(imageBytes(4 * kPage));
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    // Called while the verified image waits, before any reconnection exists. If the request to
    // stop were remembered, the reconnection started by the following commit would end at once and
    // "Commit ok" would not arrive.
    clearResource();
    applyNewFirmware(50);
    ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS,
                                            "Commit ok"));
    EXPECT_EQ(fx.flashDifference(SimRole::Agent, imageBytes(4 * kPage)), "");
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateCommitted);
}

TEST_F(SingleFotaUpdateTest, MmiStateOneDuringUpdateStopsIt) {
    const auto image = imageBytes(16 * kPage);
    TempImage file(image);
    const auto frames = baselineFrames(headset(), file.path());
    // The notification is placed at the tenth program command of an undisturbed run, in the midst
    // of the transfer. The check against 0 makes sure that command exists, since 0 is what the
    // lookup gives when it finds nothing.
    const uint32_t tenthProgram = frameNumber(frames, race::kIdPageProgram, 10);
    ASSERT_NE(tenthProgram, 0u);

    SimDeviceConfig config = headset();
    config.faults.notifyMmiState = 1;
    config.faults.notifyAfterFrames = tenthProgram;
    SimFixture fx(config);
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(0, StatusCode::STATUS_CANCEL, "1"));
    const size_t programs = fx.count(race::kIdPageProgram);
    SimFixture::waitUntil([] { return false; }, 10000);
    EXPECT_LE(fx.count(race::kIdPageProgram), programs + 3) << "only frames already in flight";
    // Compared with the undisturbed run, fewer program commands must have been sent. The limit of
    // three above would also hold for an update that had already finished; this check excludes
    // that.
    EXPECT_LT(fx.count(race::kIdPageProgram), countCommands(frames, race::kIdPageProgram));
    EXPECT_FALSE(Reports::instance().find(isIntegrityOk));
    EXPECT_NE(fx.device().fotaState(SimRole::Agent), race::kStateImageReady);
}

TEST_F(SingleFotaUpdateTest, ClearResourceAbandonsTheUpdateAndALaterStartResumesIt) {
    // A slower clock than the other tests and a slow device: clearResource must land while most
    // of the transfer is still to come, however busy the machine is.
    SimDeviceConfig config = headset();
    config.answerDelayMs = 200;
    SimFixture fx(config, 0.2);
    const auto image = imageBytes(16 * kPage);
    TempImage file(image);
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    session.start(file.path());
    // Ten commands are a small part of the transfer: 16 pages of 16 chunks are 256. The call below
    // therefore meets an update in full progress with some chunks already in flash for the later
    // start to find.
    ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.count(race::kIdPageProgram) >= 10; }));
    clearResource();
    const size_t programs = fx.count(race::kIdPageProgram);
    SimFixture::waitUntil([] { return false; }, 10000);
    EXPECT_LE(fx.count(race::kIdPageProgram), programs + 3) << "only frames already in flight";
    EXPECT_FALSE(Reports::instance().find(isIntegrityOk));

    // The same session is used again without being reopened. No completion had been reported up to
    // here, so the report awaited next can only come from this second start, though the list was
    // not cleared.
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    EXPECT_EQ(partitionBytes(fx, image.size()), image);
}

// A device that answers at once keeps the receive thread busy: after each answer it frames and
// paces the next commands while it holds the control. clearResource or close_1 from the
// application's thread must land between two frames, not once the rest of the transfer has gone
// out.
TEST_F(SingleFotaUpdateTest, AbandonLandsBetweenTheFramesOfADeviceThatAnswersAtOnce) {
    struct Case {
        const char* name;
        void (*abandon)();
    };
    for (const Case& c : {Case{"clearResource", &clearResource}, Case{"close_1", &close_1}}) {
        SCOPED_TRACE(c.name);
        Reports::instance().clear();
        SimFixture fx(headset(), 0.2);
        const auto image = imageBytes(64 * kPage);
        TempImage file(image);
        UpdateSession session(fx.path());
        ASSERT_TRUE(session.opened());
        session.start(file.path());
        ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.count(race::kIdPageProgram) >= 10; }));
        const size_t before = fx.count(race::kIdPageProgram);
        c.abandon();
        const size_t after = fx.count(race::kIdPageProgram);
        const size_t all = (64 * kPage / 256 + 2) / 3;  // three 256-byte chunks a command
        ASSERT_LT(before, all / 2);
        EXPECT_LT(after - before, (all - before) / 4)
            << c.name << " returned after " << after << " of " << all << " program commands";
        SimFixture::waitUntil([] { return false; }, 2000);
        EXPECT_LE(fx.count(race::kIdPageProgram), after + 3) << "only frames already in flight";
        EXPECT_FALSE(Reports::instance().find(isIntegrityOk));
    }
}

// An application that applies the image from inside the report that it is complete.
void commitOnIntegrityOk(int32_t status, int32_t code, const char* text) {
    // The report is recorded before it is acted upon, so the tests can still wait for it. The
    // commit is then requested before this callback has returned, while the code that delivers the
    // completion report is still in progress.
    Reports::onUpdate(status, code, text);
    if (isIntegrityOk({status, code, text, 0})) applyNewFirmware(50);
}

TEST_F(SingleFotaUpdateTest, CommitFromInsideTheCompletionReportStartsNoPing) {
    SimFixture fx(headset());
    TempImage file(imageBytes(4 * kPage));
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    // Has to be in place before the start, as the commit depends on this callback seeing the
    // completion report. The test body itself makes no call to apply the image.
    registerUpdateResultCallback(&commitOnIntegrityOk);
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS,
                                            "Commit ok"));
    EXPECT_EQ(fx.flashDifference(SimRole::Agent, imageBytes(4 * kPage)), "");
    EXPECT_EQ(fx.device().fotaState(SimRole::Agent), race::kStateCommitted);
    // Twenty seconds is the time within which the ping test expects a first ping, so a timer
    // started after the commit by the code that sent the report would show up here.
    SimFixture::waitUntil([] { return false; }, 20000);
    EXPECT_EQ(fx.count(race::kIdFotaPing), 0u);
}

TEST_F(SingleFotaUpdateTest, PingSwitchedOffStartsNoPingWhileImageAwaitsCommit) {
    SimDeviceConfig config = awaitingCommit();
    SimFixture fx(config);
    TempImage file(imageBytes(4 * kPage));
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    // Set before the start, so the ping is already off when the image is reported complete. The 30
    // s of waiting below exceed the 20 s in which a ping is expected to appear when it is on.
    setPingTimerFlag(0);
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    SimFixture::waitUntil([] { return false; }, 30000);
    EXPECT_EQ(fx.count(race::kIdFotaPing), 0u);
}

TEST_F(SingleFotaUpdateTest, BusyDeviceInAdaptiveModeIsPacedAndThenServedAtFullPace) {
    SimDeviceConfig config = headset();
    // Marks the answers to program commands 2 to 5 as busy, four in all. The first answer is left
    // normal, so pacing has to begin during the transfer, and the remaining ones let it end again.
    for (uint32_t n = 2; n <= 5; ++n) {
        config.faults.busyAnswers.push_back(SimAnswerMatch::command(race::kIdPageProgram, n));
    }
    // A milder compression than elsewhere: gaps are measured, and a stall of the test machine
    // must not look like 200 ms of pacing.
    SimFixture fx(config, 0.2);
    const auto image = imageBytes(12 * kPage);
    TempImage file(image);
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    setDfuMode(0);  // Adaptive, after the product-category answer has set its own mode
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    EXPECT_EQ(partitionBytes(fx, image.size()), image);

    std::vector<int64_t> times;
    for (const SimFrame& f : fx.frames()) {
        if (programAddress(f)) times.push_back(f.timeMs);
    }
    ASSERT_GT(times.size(), 40u);
    std::vector<int64_t> gaps;
    // A gap is the time between one program command and the next: times of 0, 10 and 230 ms give
    // gaps of 10 and 220, of which only the second counts as paced.
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    // Four answers carry the busy bit: the four commands sent while they do leave paced; every
    // other command (more than forty) follows at full pace again.
    const auto paced = std::count_if(gaps.begin(), gaps.end(), [](int64_t g) { return g >= 200; });
    EXPECT_GE(paced, 4);
    // Four paced gaps are expected, and the upper bound leaves room for a few delays from other
    // causes. Pacing that stayed on after the busy answers would give more than forty.
    EXPECT_LE(paced, 8);
    EXPECT_EQ(fotaSettings().effectiveDfuMode.load(), 1);
}

// Regressions of the resume decisions on unusual device contents.

TEST_F(SingleFotaUpdateTest, ErasedPageAmongWrittenOnesIsStillWritten) {
    // Pages 0-63 hold the image, page 64 was erased by an interrupted earlier update, pages
    // 65-68 hold other data and the last page matches: the erased page stops the block digests,
    // so the pages after it are unverified and must be rewritten.
    constexpr size_t kPages = 70;
    const auto image = imageBytes(kPages * kPage);
    // The flash starts as foreign data and is then overlaid piece by piece: pages 0-63 from the
    // image, page 64 filled with 0xFF, page 69 from the image. Only pages 65-68 keep the foreign
    // bytes, and those are the ones that must not be passed over.
    auto flash = imageBytes(kPages * kPage, 77);
    std::copy_n(image.begin(), 64 * kPage, flash.begin());
    std::fill_n(flash.begin() + 64 * kPage, kPage, 0xFF);
    std::copy_n(image.begin() + 69 * kPage, kPage, flash.begin() + 69 * kPage);
    SimDeviceConfig config = headset();
    config.agent.initialImage = flash;
    SimFixture fx(config);
    TempImage file(image);
    ASSERT_TRUE(updateToIntegrityOk(fx, file.path()));
    EXPECT_EQ(partitionBytes(fx, image.size()), image);
}

TEST_F(SingleFotaUpdateTest, EraseBitmapsOfRangesAcross16MiBAreAppliedInAddressOrder) {
    // Ranges at 0x00F80000 and 0x01000000: their names ("…0x0000F800", "…0x00000001") sort the
    // other way round. Page 0 holds old data, the rest is erased.
    constexpr uint32_t kStart = 0x00F80000;
    SimDeviceConfig config = headset();
    // The flash is enlarged to 32 MiB because the partition now ends at 0x00F80000 + 0x00200000 =
    // 0x01180000, beyond the 16 MiB boundary.
    config.flashSize = 0x02000000;
    config.agent.partition.address = kStart;
    config.agent.partition.length = 0x00200000;
    config.agent.initialImage = imageBytes(kPage, 55);
    SimFixture fx(config);
    // The first 0x80000 bytes reach exactly to 0x01000000, and the extra page lies just beyond it.
    // That is enough to need a second range, hence the two erase-status queries expected below.
    // Bitmaps joined in the wrong order would assign the mark of the old first page to another
    // page.
    const auto image = imageBytes(0x80000 + kPage);
    TempImage file(image);
    ASSERT_TRUE(updateToIntegrityOk(fx, file.path()));
    EXPECT_EQ(fx.count(race::kIdPartitionEraseStatus), 2u);
    EXPECT_EQ(partitionBytes(fx, image.size(), kStart), image);
}

TEST_F(SingleFotaUpdateTest, ProgressOfUpdateWithoutEraseStageIgnoresAnEarlierErase) {
    // 30 erased pages make the erase stage a share of the progress; an update that erases
    // nothing afterwards must start its programming near 0 again.
    const auto image = imageBytes(30 * kPage);
    TempImage file(image);
    {
        SimDeviceConfig config = headset();
        config.agent.initialImage = imageBytes(30 * kPage, 9);
        SimFixture fx(config);
        ASSERT_TRUE(updateToIntegrityOk(fx, file.path()));
        // Confirms that the first run really had an erase stage; without one there would be no
        // share of the progress left over to disturb the second run, and the test would prove
        // nothing.
        ASSERT_GE(fx.count(race::kIdPartitionErase), 21u);
    }
    // progressValues reads the whole list, so without clearing it the first value examined at the
    // end would belong to the earlier run.
    Reports::instance().clear();
    SimFixture fresh(headset());
    ASSERT_TRUE(updateToIntegrityOk(fresh, file.path()));
    const auto progress = progressValues();
    ASSERT_FALSE(progress.empty());
    // The first value may be 0 or 1. An erase share carried over from the previous update would
    // make programming begin at a higher value.
    EXPECT_LE(progress.front(), 1);
}

}  // namespace
