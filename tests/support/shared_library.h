#pragma once
// The built shared library as a client sees it: loaded at run time, and its export table.

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace testlib {

// Loads the library and keeps it loaded until the process ends (its process-wide objects live
// that long); null with a reason in error when it does not load.
void* loadLibrary(const std::string& path, std::string& error);
void* symbolOf(void* library, const char* name);

// Loads the library for a load/unload cycle: unloadLibrary gives it back, and isLoaded tells
// whether the process still holds it afterwards.
void* loadUnloadable(const std::string& path, std::string& error);
void unloadLibrary(void* library);
bool isLoaded(const std::string& path);
// Threads of this process that are running now.
int threadCount();
// The same once threads that have ended have left the system's list, which lags a moment
// behind their join (on Linux about 2 % of joins are still listed right after it): waits up
// to a second for the count to come down to atMost, and returns the count then.
inline int settledThreadCount(int atMost) {
    int count = threadCount();
    for (int i = 0; i < 200 && count > atMost; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = threadCount();
    }
    return count;
}

// The names of the functions the library file exports; false with a reason in error.
bool exportedFunctions(const std::string& path, std::set<std::string>& names, std::string& error);
// The names under which the library exports Result's two assignment operators on this platform
// (the compiler's own, and on Windows also those an MSVC-built client imports).
std::set<std::string> resultOperatorExports();

}  // namespace testlib
