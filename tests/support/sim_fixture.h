#pragma once
// Helpers for tests that stand on the simulated devices.
//
// SimFixture makes a simulated device by model and knobs under a fresh, unique "sim:" path
// (registered, so initialize(vid, pid, fixture.path()) opens it) and runs the library clock at a
// compressed scale while it lives. SimRawLink drives a device at the HID report level without the
// library, with its own minimal framing, for tests of the device itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libLinker/hid_backend.h"
#include "sim/sim_device.h"

class SimFixture {
  public:
    // knobs: the part after "?" of a device path, e.g. "battery=80&drop=0x0402:1" (the fixture
    // adds its own "id="). Throws std::invalid_argument (with the device's reason) for an
    // unknown model, knob or value.
    explicit SimFixture(const std::string& model, const std::string& knobs = "",
                        double timeScale = 0.02);
    explicit SimFixture(const SimDeviceConfig& config, double timeScale = 0.02);
    ~SimFixture();  // restores the previous time scale; the device stays registered
    SimFixture(const SimFixture&) = delete;
    SimFixture& operator=(const SimFixture&) = delete;

    const std::string& path() const { return mPath; }
    SimDevice& device() const { return *mDevice; }
    std::shared_ptr<SimDevice> sharedDevice() const { return mDevice; }

    // Flash of a part in its partition's storage type.
    std::vector<uint8_t> flash(SimRole role, uint32_t address, uint32_t length) const {
        return mDevice->readFlash(role, address, length);
    }
    // Empty when the role's partition holds image from its start, completed with 0xFF to the
    // next 4 KB; otherwise where the first difference is and how many pages differ.
    std::string flashDifference(SimRole role, const std::vector<uint8_t>& image) const;
    std::vector<SimFrame> frames() const { return mDevice->frames(); }
    size_t count(uint16_t cmdId) const { return mDevice->countFrames(cmdId); }
    // Changes fault switches in place: fixture.editFaults([](SimFaults& f) { … });
    void editFaults(const std::function<void(SimFaults&)>& edit);

    // Polls pred until it holds or libraryMs (library clock) have passed; returns pred().
    static bool waitUntil(const std::function<bool()>& pred, double libraryMs = 10000);

  private:
    double mPreviousScale;
    std::string mPath;
    std::shared_ptr<SimDevice> mDevice;
};

class SimRawLink {
  public:
    using Bytes = std::vector<uint8_t>;

    explicit SimRawLink(const std::string& path) : mPath(path) { reopen(); }
    bool reopen();
    bool isOpen() const { return mDevice != nullptr; }
    int lastError() const { return mLastError; }

    // Cuts raw (recipient byte, then the frame) into 62-byte output reports of 59 data bytes.
    bool sendFrame(const Bytes& raw);
    // The fixed factory-reset report: 0x06 followed by the six frame bytes.
    bool sendFactoryReset();
    // One output report as given (padded to 62 bytes); the transfer's return value.
    int sendReport(const Bytes& report);

    // One input report as the device hands it (64 bytes), or nullopt on a failed transfer.
    std::optional<Bytes> readReport();
    // The next complete frame: recipient byte + frame; for the factory-reset answer report, its
    // first 8 bytes. Polls until one is complete or libraryMs have passed (nullopt then, or on a
    // failed transfer, with lastError() set).
    std::optional<Bytes> readFrame(double libraryMs = 1000);

    // Reports with data seen by readFrame, and the bytes it skipped as noise.
    const std::vector<Bytes>& dataReports() const { return mDataReports; }
    size_t noiseSkipped() const { return mNoiseSkipped; }

  private:
    std::optional<Bytes> takeFrame(uint8_t recipient);

    std::string mPath;
    std::unique_ptr<IHidDevice> mDevice;
    int mLastError = 0;
    Bytes mStreams[2];  // by bit 7 of the recipient byte
    std::vector<Bytes> mDataReports;
    size_t mNoiseSkipped = 0;
};

// "05 5A 02 00" -> bytes; spaces optional.
std::vector<uint8_t> simHex(const std::string& text);
