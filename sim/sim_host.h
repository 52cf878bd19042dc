#pragma once
// What the simulator takes from the program it runs in: the library's log sink and clock,
// handed over through the entry point (libLinker/sim_entry.h). Before that, lines are dropped
// and time is the steady clock.

#include <cstdint>
#include <string>

#include "libLinker/common/printf_format.h"

struct ZorvelSimHost;

void installSimHost(const ZorvelSimHost* host);

// One line to the library's log callback.
void simLog(const std::string& tag, const std::string& message);
// The library clock in milliseconds (compressed while tests compress the library's).
int64_t simNowMs();
// printf conventions applied to fmt and its arguments.
std::string simFormat(const char* fmt, ...) ZORVEL_PRINTF_FORMAT(1, 2);
