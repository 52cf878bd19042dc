#pragma once
// The built shared library as a client sees it: loaded at run time, and its export table.

#include <set>
#include <string>

namespace testlib {

// Loads the library and keeps it loaded until the process ends (its process-wide objects live
// that long); null with a reason in error when it does not load.
void* loadLibrary(const std::string& path, std::string& error);
void* symbolOf(void* library, const char* name);

// The names of the functions the library file exports; false with a reason in error.
bool exportedFunctions(const std::string& path, std::set<std::string>& names, std::string& error);

}  // namespace testlib
