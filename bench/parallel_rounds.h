#pragma once
// The benchmark's --parallel rounds: for each N, N devices updated at once, one process each.

#include <cstddef>
#include <vector>

namespace bench {

// Prints one line per N; 0 when every worker of every round succeeded.
int runParallel(const std::vector<int>& counts, size_t imageSize);

}  // namespace bench
