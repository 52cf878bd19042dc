#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include "libLinker/common/dynamic_library.h"

namespace zorvel::platform {

void* openLibrary(const std::string& path, std::string& error) {
    // Local: the library's symbols serve only the one who looks them up.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        error = reason ? reason : "cannot be loaded";
    }
    return library;
}

void* librarySymbol(void* library, const char* name) {
    return library ? dlsym(library, name) : nullptr;
}

namespace {

std::string directoryOf(const std::string& file) {
    char resolved[PATH_MAX];
    const std::string path = realpath(file.c_str(), resolved) ? std::string(resolved) : file;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The executable itself, for code linked into a program rather than a shared library.
std::string programFile() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string thisModuleDirectory() {
    Dl_info info{};
    link_map* module = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(&thisModuleDirectory), &info,
                 reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP)) {
        return directoryOf(programFile());
    }
    // The main program's entry has an empty name (dladdr then reports argv[0]).
    const bool inProgram = module && (!module->l_name || module->l_name[0] == '\0');
    if (inProgram || !info.dli_fname || info.dli_fname[0] == '\0') {
        return directoryOf(programFile());
    }
    return directoryOf(info.dli_fname);
}

std::string sharedLibraryFileName(const std::string& name) { return "lib" + name + ".so"; }

}  // namespace zorvel::platform
