// The stand-in setupapi.dll (see standin.h): the SetupDi calls that enumerate the HID interface
// class, over the interface list of the stand-in hid.dll.
#include <windows.h>
// windows.h first: setupapi.h needs its types. Its functions are this DLL's exports here.
#define _SETUPAPI_
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

extern "C" __declspec(dllimport) size_t zorvelStandinInterfacePaths(wchar_t* out, size_t cap);

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr uint32_t kSetMagic = 0x5A534554;
const GUID kHidClass = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

struct InterfaceSet {
    uint32_t magic = kSetMagic;
    std::vector<std::wstring> paths;
};

// The null and INVALID_HANDLE_VALUE tests come first because the magic can be read only through a
// real pointer.
InterfaceSet* setOf(HDEVINFO handle) {
    auto* set = static_cast<InterfaceSet*>(handle);
    return set && handle != INVALID_HANDLE_VALUE && set->magic == kSetMagic ? set : nullptr;
}

BOOL failWith(DWORD code) {
    SetLastError(code);
    return FALSE;
}

}  // namespace

STANDIN_EXPORT HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR, HWND,
                                                    DWORD flags) {
    auto* set = new InterfaceSet();
    // Only the HID interface class is known here; any other class is an empty set.
    if ((flags & DIGCF_DEVICEINTERFACE) && classGuid &&
        std::memcmp(classGuid, &kHidClass, sizeof kHidClass) == 0) {
        // The first call only asks for the size. The buffer starts out zeroed, so if the list has
        // outgrown it by the second call, nothing is written and the set is empty.
        std::vector<wchar_t> list(zorvelStandinInterfacePaths(nullptr, 0));
        zorvelStandinInterfacePaths(list.data(), list.size());
        for (const wchar_t* p = list.data(); *p; p += std::wcslen(p) + 1)
            set->paths.emplace_back(p);
    }
    return set;
}

STANDIN_EXPORT BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA,
                                                       const GUID* classGuid, DWORD index,
                                                       PSP_DEVICE_INTERFACE_DATA data) {
    InterfaceSet* set = setOf(handle);
    if (!set) return failWith(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof *data) return failWith(ERROR_INVALID_USER_BUFFER);
    // Callers count up from 0 until this error ends their loop; a set of two paths answers for 0
    // and 1.
    if (index >= set->paths.size()) return failWith(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = classGuid ? *classGuid : kHidClass;
    data->Flags = SPINT_ACTIVE;
    // The only link from the record back to its path; the detail call reads it, so the caller must
    // pass the record on unchanged.
    data->Reserved = index;
    return TRUE;
}

STANDIN_EXPORT BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
    DWORD size, PDWORD required, PSP_DEVINFO_DATA) {
    InterfaceSet* set = setOf(handle);
    if (!set) return failWith(ERROR_INVALID_HANDLE);
    if (!data || data->Reserved >= set->paths.size()) return failWith(ERROR_INVALID_PARAMETER);
    const std::wstring& path = set->paths[data->Reserved];
    // Counts from the start of DevicePath, not from the padded size of the structure. With the
    // path at offset 4, 80 characters need 4 + 81 * 2 = 166 bytes.
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                           (path.size() + 1) * sizeof(wchar_t));
    // Set before the size check, so a first call without a buffer fails but still learns how much
    // to allocate.
    if (required) *required = needed;
    if (!detail || size < needed) return failWith(ERROR_INSUFFICIENT_BUFFER);
    // cbSize must be the size of the fixed structure, not of the larger buffer allocated for it.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return failWith(ERROR_INVALID_USER_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    return TRUE;
}

STANDIN_EXPORT BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    InterfaceSet* set = setOf(handle);
    if (!set) return failWith(ERROR_INVALID_HANDLE);
    set->magic = 0;
    delete set;
    return TRUE;
}
