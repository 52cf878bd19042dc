// Arbitrary bytes as the start of a firmware package file: the header walk and the info texts.
#include <cstddef>
#include <cstdint>

#include "fota/package_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const PackageHeader header = readPackageHeader(data, size);
    char info[kPackageInfoSize];
    packageInfoToBuffer(header, info);
    return 0;
}
