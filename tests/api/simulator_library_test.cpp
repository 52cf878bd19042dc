// The simulator lives in its own library: the shipped library holds none of its code, loads it
// from its own directory for "sim:" paths, and without it refuses those paths with a log line.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCoreLibrary = ZORVEL_SHARED_LIB_PATH;
const fs::path kSimLibrary = kCoreLibrary.parent_path() / "libZorvelHidSim.so";

std::vector<std::string> commandLines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return lines;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) lines.emplace_back(line);
    EXPECT_EQ(0, pclose(pipe)) << command;
    return lines;
}

// Identifiers that follow the simulator's naming: its classes (SimDevice, SimRegistry…) and
// functions (simHidBackend, simFormat…), and its entry point.
bool isSimulatorName(const std::string& word) {
    if (word == "zorvelSimBackend") return true;
    return word.size() > 3 && (word.compare(0, 3, "Sim") == 0 || word.compare(0, 3, "sim") == 0) &&
           std::isupper(static_cast<unsigned char>(word[3]));
}

// Such identifiers in the demangled symbols of a library.
std::set<std::string> simulatorSymbols(const fs::path& library) {
    std::set<std::string> names;
    for (const std::string& line : commandLines("nm -C " + library.string())) {
        std::string word;
        for (const char c : line + ' ') {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
                word += c;
                continue;
            }
            if (isSimulatorName(word)) names.insert(word);
            word.clear();
        }
    }
    return names;
}

TEST(SimulatorLibrary, ShippedLibraryHoldsNoSimulatorCode) {
    const std::set<std::string> inSim = simulatorSymbols(kSimLibrary);
    for (const char* name : {"SimDevice", "SimRegistry", "SimFlash", "zorvelSimBackend"})
        EXPECT_EQ(1u, inSim.count(name)) << name << " (the pattern must find the simulator)";
    EXPECT_EQ(std::set<std::string>{}, simulatorSymbols(kCoreLibrary));

    // Nor its texts: a line only the simulator logs.
    std::ifstream in(kCoreLibrary, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(std::string::npos, bytes.find("ignores a frame of RACE type"));
}

TEST(SimulatorLibrary, ExportsOnlyItsEntryPoint) {
    std::set<std::string> functions;
    for (const std::string& line : commandLines("nm -D --defined-only " + kSimLibrary.string())) {
        char type = 0;
        char name[512];
        if (std::sscanf(line.c_str(), "%*s %c %511s", &type, name) == 2 &&
            (type == 'T' || type == 'W' || type == 'i'))
            functions.insert(name);
    }
    EXPECT_EQ(std::set<std::string>{"zorvelSimBackend"}, functions);
}

// Log lines of every library loaded here, whichever copy wrote them.
struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
};
Captured& captured() {
    static Captured c;
    return c;
}
void captureLog(const char* tag, const char* message) {
    std::lock_guard<std::mutex> lock(captured().mutex);
    captured().lines.push_back(std::string(tag) + " " + message);
}
bool loggedLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(captured().mutex);
    for (const std::string& line : captured().lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// One copy of the shared library, its exports looked up by name.
struct SharedCore {
    explicit SharedCore(const fs::path& file)
        : handle(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
        EXPECT_NE(nullptr, handle) << dlerror();
        if (!handle) return;
        setLog = reinterpret_cast<void (*)(SetLogEnqueueCallback)>(
            dlsym(handle, "registerSetLogEnqueueCallback"));
        init = reinterpret_cast<int32_t (*)(uint16_t, uint16_t, const char*)>(
            dlsym(handle, "initialize"));
        close = reinterpret_cast<void (*)()>(dlsym(handle, "close_1"));
        EXPECT_TRUE(setLog && init && close);
    }
    // Kept mapped: the library's threads and process-wide objects live until the process ends.
    ~SharedCore() {
        if (handle) dlclose(handle);
    }
    bool usable() const { return handle && setLog && init && close; }

    void* handle;
    void (*setLog)(SetLogEnqueueCallback) = nullptr;
    int32_t (*init)(uint16_t, uint16_t, const char*) = nullptr;
    void (*close)() = nullptr;
};

TEST(SimulatorLibrary, SharedLibraryLoadsItFromItsOwnDirectory) {
    SharedCore core(kCoreLibrary);
    ASSERT_TRUE(core.usable());
    core.setLog(&captureLog);
    EXPECT_NE(-1, core.init(0, 0, "sim:headset?id=loaded-from-library-dir"));
    core.close();
    // The simulator's own refusal reaches the application's log callback through the library.
    core.setLog(&captureLog);
    EXPECT_EQ(-1, core.init(0, 0, "sim:headset?no_such_knob=1"));
    core.close();
    EXPECT_TRUE(loggedLine("SimDevice unknown knob 'no_such_knob'"));
    EXPECT_FALSE(loggedLine("the simulator is not installed"));
}

TEST(SimulatorLibrary, WithoutItSimPathsFailToInitializeWithALogLine) {
    char pattern[] = "/tmp/zorvel-no-sim.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const fs::path dir = pattern;
    const fs::path copy = dir / kCoreLibrary.filename();
    fs::copy_file(kCoreLibrary, copy);
    {
        SharedCore core(copy);
        ASSERT_TRUE(core.usable());
        core.setLog(&captureLog);
        EXPECT_EQ(-1, core.init(0, 0, "sim:headset"));
        core.close();
    }
    fs::remove_all(dir);
    EXPECT_TRUE(
        loggedLine("HidBackend the simulator is not installed, sim:headset cannot be "
                   "opened: " +
                   copy.parent_path().string() + "/libZorvelHidSim.so"));
}

}  // namespace
