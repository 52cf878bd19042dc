#pragma once
// What the parallel rounds take from the single-device benchmark: its image, its device and the
// timing of its transfer phase.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SimDevice;

namespace bench {

// Image bytes that differ from page to page.
std::vector<uint8_t> imageBytes(size_t size);
// Writes the image to a new file in the temporary directory; its path, or empty.
std::string writeImageFile(const std::vector<uint8_t>& image);
// Opens a link to a new simulated headset of this process, with the callbacks registered;
// imageBytes, when given, sizes its update partition (and flash) to hold such an image.
std::shared_ptr<SimDevice> openBenchDevice(const std::string& devicePath,
                                           const std::string& imagePath, size_t imageBytes = 0);

struct TransferWindow {
    bool ok = false;
    int64_t startNs = 0;  // steady clock
    int64_t endNs = 0;
};
// Runs run 1 (the transfer onto an erased partition) on the device opened last.
TransferWindow runTransfer();

}  // namespace bench
