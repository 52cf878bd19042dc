// Windows shows a binary's version from its VERSIONINFO resource (Explorer's properties, and
// programs such as the tool's --report read it with GetFileVersionInfo): the library, the
// simulator and the tool each carry the project's version.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// "major.minor.patch" of the fixed file information, or why there is none.
std::string fileVersion(const std::wstring& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return "no version resource";
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return "unreadable";
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info)
        return "no fixed file information";
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS));
}

TEST(VersionResource, TheLibraryTheSimulatorAndTheToolCarryTheProjectVersion) {
    std::string dir = ZORVEL_SHARED_LIB_PATH;
    dir = dir.substr(0, dir.find_last_of("/\\") + 1);
    for (const char* name : {"ZorvelHidCoreLib.dll", "ZorvelHidSim.dll", "zorvel-fota.exe"}) {
        SCOPED_TRACE(name);
        const std::wstring file = wide(dir + name);
        if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES &&
            std::string(name) == "zorvel-fota.exe")
            continue;  // a build without the tool
        EXPECT_EQ(fileVersion(file), ZORVEL_PROJECT_VERSION);
    }
}

}  // namespace
