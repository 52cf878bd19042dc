// A client as an MSVC C++ compiler builds it (clang --target=*-pc-windows-msvc, linked by
// lld-link against the DLL's import library): it assigns Result records, which imports the
// operators under their MSVC-decorated names, and takes one answer through a __cdecl callback
// that receives the 536-byte record by value. It needs no C runtime: only kernel32 and the DLL.

#include "ZorvelHidCoreLib.h"

// The few kernel32 functions it calls (the SDK's headers are MSVC's, not available here).
extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
[[noreturn]] __declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
}
const unsigned long kStdOutput = static_cast<unsigned long>(-11);

extern "C" {
// What the compiler may call for the record copies, and the floating-point marker MSVC's
// runtime would provide.
int _fltused = 0;
void* __cdecl memcpy(void* to, const void* from, size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    while (n--) *d++ = *s++;
    return to;
}
void* __cdecl memset(void* to, int value, size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    while (n--) *d++ = static_cast<unsigned char>(value);
    return to;
}
}

namespace {

void say(const char* text) {
    unsigned long written = 0;
    unsigned long length = 0;
    while (text[length]) ++length;
    WriteFile(GetStdHandle(kStdOutput), text, length, &written, nullptr);
}

[[noreturn]] void fail(const char* what) {
    say("msvc client: FAIL ");
    say(what);
    say("\n");
    ExitProcess(1);
}

bool sameText(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

int gAnswered = 0;  // atomic: set on the library's thread
Result gAnswer;

void __cdecl onApiResult(Result result) {
    if (result.code != 9002) return;
    gAnswer = result;  // the imported copy assignment, on the library's thread
    __atomic_store_n(&gAnswered, 1, __ATOMIC_SEQ_CST);
}

}  // namespace

extern "C" int __cdecl mainCRTStartup() {
    Result source;
    source.code = 1013;
    source.status = 4;
    source.value1 = 12.5;
    source.value2 = -3.25;
    source.text[0] = 'o';
    source.text[1] = 'k';
    source.text[511] = '!';
    Result copied;
    copied = source;
    if (copied.code != 1013 || copied.status != 4 || copied.value1 != 12.5 ||
        copied.value2 != -3.25 || !sameText(copied.text, "ok") || copied.text[511] != '!')
        fail("copy assignment");
    Result moved;
    moved = static_cast<Result&&>(copied);
    if (moved.code != 1013 || moved.value2 != -3.25 || !sameText(moved.text, "ok"))
        fail("move assignment");

    if (initialize(0, 0, "sim:headset?id=msvc-client&device_type=1") != 1) fail("initialize");
    registerUpdateApiResultCallback(&onApiResult);
    setConnectedDeviceType(0);
    getDeviceType();
    const auto answered = [] { return __atomic_load_n(&gAnswered, __ATOMIC_SEQ_CST) != 0; };
    for (int i = 0; i < 3000 && !answered(); ++i) Sleep(10);
    close_1();
    if (!answered()) fail("no device-type answer");
    if (gAnswer.status != 0 || gAnswer.value1 != 1.0) fail("device-type answer");
    if (getProductCategory() != 1) fail("product category");
    say("msvc client: ok\n");
    ExitProcess(0);
}
