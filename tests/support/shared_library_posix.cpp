/*
 * Opens a shared library with dlopen and looks up symbols in it; the list of exported functions
 * comes from the output of nm, so it needs no loaded library.
 */
#include <dlfcn.h>

#include <cstdio>
#include <sstream>

#include "support/shared_library.h"

namespace testlib {

void* loadLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW makes unresolved symbols fail here, not at a first call. RTLD_NODELETE keeps the
    // library mapped even after a dlclose.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!lib) error = dlerror();
    return lib;
}

void* symbolOf(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

bool exportedFunctions(const std::string& path, std::set<std::string>& names, std::string& error) {
    const std::string command = "nm -D --defined-only '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        error = "cannot run " + command;
        return false;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream in(line);
        std::string address, type, name;
        // A usable line has address, type and name; lines with fewer fields are skipped.
        if (!(in >> address >> type >> name)) continue;
        // Text symbols, weak and indirect functions.
        if (type == "T" || type == "t" || type == "W" || type == "w" || type == "i") {
            names.insert(name);
        }
    }
    if (pclose(pipe) != 0) {
        error = command + " failed";
        return false;
    }
    return true;
}

}  // namespace testlib
