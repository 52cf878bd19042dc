#pragma once
// Loading a shared library at run time, behind one interface: dynamic_library_posix.cpp
// (dlopen) and dynamic_library_windows.cpp (LoadLibrary).

#include <string>

namespace zorvel::platform {
// Opens a shared library; null on failure with the system's reason in `error`.
void* openLibrary(const std::string& path, std::string& error);
// A symbol of an open library, or null.
void* librarySymbol(void* library, const char* name);
// The directory holding the module (shared library or program) that contains this code.
std::string thisModuleDirectory();
// The file name of a shared library called `name` on this platform: libNAME.so / NAME.dll.
std::string sharedLibraryFileName(const std::string& name);
}  // namespace zorvel::platform
