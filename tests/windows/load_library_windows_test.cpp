// A Windows client that knows only the DLL's file: it loads ZorvelHidCoreLib.dll with
// LoadLibrary, finds the exports by their plain names, opens the simulated headset and gets the
// device-type answer through a __cdecl callback.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ZorvelHidCoreLib.h"

namespace {

std::atomic<int32_t> gCode{-1};
std::atomic<int32_t> gStatus{-1};

void __cdecl onApiResult(Result r) {
    if (r.code == 9002) {
        gStatus = r.status;
        gCode = r.code;
    }
}

template <class Fn>
Fn exported(HMODULE dll, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

TEST(LoadLibraryClient, OpensTheSimulatedHeadsetAndGetsTheDeviceType) {
    const std::string path = ZORVEL_SHARED_LIB_PATH;
    HMODULE dll = LoadLibraryA(path.c_str());
    ASSERT_NE(dll, nullptr) << "LoadLibrary failed with " << GetLastError();
    auto init = exported<int32_t(__cdecl*)(uint16_t, uint16_t, const char*)>(dll, "initialize");
    auto registerApi =
        exported<void(__cdecl*)(UpdateApiResultCallback)>(dll, "registerUpdateApiResultCallback");
    auto setType = exported<void(__cdecl*)(uint8_t)>(dll, "setConnectedDeviceType");
    auto deviceType = exported<void(__cdecl*)()>(dll, "getDeviceType");
    auto close = exported<void(__cdecl*)()>(dll, "close_1");
    ASSERT_TRUE(init && registerApi && setType && deviceType && close);

    ASSERT_EQ(init(0, 0, "sim:headset?id=load-library"), 1);
    registerApi(&onApiResult);
    setType(0);
    deviceType();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gCode.load() != 9002 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(gCode.load(), 9002);
    EXPECT_EQ(gStatus.load(), 0);
    close();
    // The DLL stays loaded: its process-wide objects live until the process ends.
}

}  // namespace
