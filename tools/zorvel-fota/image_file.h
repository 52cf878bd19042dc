#pragma once
// Checks of an input file before anything is sent to the device.

#include <cstdint>
#include <optional>
#include <string>

#include "failure.h"

namespace zfota {

// Nothing when path names a readable, non-empty regular file (its size in *size); else the
// failure (exit status BadInput) naming `what` ("image", "partner image", "package").
std::optional<Failure> checkInputFile(const std::string& path, const std::string& what,
                                      uint64_t* size);

// A warning for an image that is smaller than a 4 KiB page or not a whole number of pages (the
// device pads the last page with 0xFF: a cut or wrong file looks like that), or nothing.
std::optional<std::string> imageSizeWarning(const std::string& path, const std::string& what,
                                            uint64_t size);

}  // namespace zfota
