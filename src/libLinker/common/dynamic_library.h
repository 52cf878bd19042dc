#pragma once

#include <string>

namespace zorvel::platform {
void* openLibrary(const std::string& path, std::string& error);  // null on failure, reason in error
void* librarySymbol(void* library, const char* name);
std::string thisModuleDirectory();  // directory of the module (DLL/.so/program) holding this code
std::string sharedLibraryFileName(const std::string& name);  // libNAME.so / NAME.dll
}  // namespace zorvel::platform
