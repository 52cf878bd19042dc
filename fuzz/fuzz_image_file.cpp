// Arbitrary bytes as an image file on disk, read the way an update reads it: the file size, the
// package header of the file, the 4 KB pages, an erase bitmap over them, the digest blocks and the
// program chunks. The first two bytes choose the chunk size and pages per program; the bitmap is
// taken from the file's last bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fota/firmware_image.h"
#include "fota/fota_settings.h"
#include "fota/package_header.h"
#include "fota/partition_model.h"

namespace {

std::string gPath;

void removeFile() {
    if (!gPath.empty()) ::unlink(gPath.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[] = "/tmp/zorvel_fuzz_file_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    gPath = name;
    std::atexit(removeFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(gPath.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    const uint64_t fileSize = imageFileSize(gPath);
    if (fileSize != size) __builtin_trap();
    const PackageHeader header = readPackageHeader(gPath);
    char info[kPackageInfoSize];
    packageInfoToBuffer(header, info);

    const uint32_t chunkSize = size > 0 ? data[0] + 1u : 256u;
    const uint32_t perProgram = size > 1 ? data[1] % 9u : 2u;
    fotaSettings().pagesPerProgram.store(perProgram);
    FirmwareImage image(gPath);
    const bool loaded = image.load(0x00100000, 0, "agent", "Fuzz");
    PageList& pages = image.pages();
    const size_t count = pages.size();
    if (count != (size + 4095) / 4096 || loaded != (size > 0)) __builtin_trap();
    const size_t bitmapBytes = std::min<size_t>(size, 16);
    const std::vector<uint8_t> bitmap(data + size - bitmapBytes, data + size);
    applyEraseBitmap(pages, bitmap, static_cast<uint32_t>(bitmapBytes * 8 + (size % 5)));
    const BlockPlan plan = buildBlocks(pages, image);
    if (plan.lastWrittenIndex >= static_cast<int64_t>(pages.size())) __builtin_trap();
    for (auto& page : pages) page.second.mIsDiff = true;
    const std::vector<ChunkGroup> groups = buildProgramChunks(pages, image, chunkSize, perProgram);
    if (!image.readFailure().empty()) __builtin_trap();
    size_t chunks = 0;
    for (const ChunkGroup& g : groups) chunks += g.size();
    if (chunks > count * 4096) __builtin_trap();
    fotaSettings().pagesPerProgram.store(2);
    return 0;
}
