// Arbitrary bytes as a capture file given to `zorvel-fota decode`: the decoder must end with a
// status (refusing what is no capture), never crash on a line (nesting included) nor read past
// the bytes a report holds. Its output goes to a closed standard output.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "commands.h"
#include "console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = "/tmp/zorvel_fuzz_decode_" + std::to_string(::getpid());
    static const bool quiet = [] {
        // What the decoder prints is not the finding: keep libFuzzer's own output readable.
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    zfota::Console console(size > 0 && (data[0] & 1) != 0, false);
    (void)zfota::runDecode(file, 1000, console);
    std::remove(file.c_str());
    return 0;
}
