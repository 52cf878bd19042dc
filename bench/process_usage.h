#pragma once
// What the benchmark process used: CPU time (user and system) and its peak resident memory.

double cpuSeconds();
long peakRssKiB();
