#include <cstdio>

#include "bench/parallel_rounds.h"

namespace bench {

// The rounds fork one process per device; this platform's build measures a single device only.
int runParallel(const std::vector<int>&, size_t) {
    std::fprintf(stderr, "--parallel needs fork(): run it on Linux\n");
    return 2;
}

}  // namespace bench
