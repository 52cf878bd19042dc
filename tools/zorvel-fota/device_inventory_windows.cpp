// The attached HID interfaces on Windows: SetupAPI over the HID interface class, then each
// interface's attributes, capabilities and strings from the HID class driver, as the library's
// Windows backend finds them.
#include <windows.h>
// windows.h first: the SetupAPI and HID headers need its types. The HID headers declare C
// functions without saying so.
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <cctype>
#include <cstdint>
#include <vector>

#include "device_inventory.h"
#include "race/race_wire.h"

namespace zfota {

namespace {

std::string utf8Of(const wchar_t* w) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminator
    return out;
}

// Device strings are shown as-is in their ASCII part; anything else becomes '?' (as on Linux).
std::string shown(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
        } else if ((c & 0xC0) != 0x80) {
            out += '?';  // one mark per character, not per byte
        }
    }
    return out;
}

template <class Getter>
std::string hidString(HANDLE handle, Getter get) {
    wchar_t buf[256] = {0};
    if (!get(handle, buf, sizeof buf - sizeof(wchar_t))) return {};
    return shown(utf8Of(buf));
}

int interfaceNumberOf(const std::string& path) {
    std::string lower(path);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("&mi_");
    if (at == std::string::npos || at + 6 > lower.size() ||
        !std::isxdigit(static_cast<unsigned char>(lower[at + 4])) ||
        !std::isxdigit(static_cast<unsigned char>(lower[at + 5])))
        return -1;
    return std::stoi(lower.substr(at + 4, 2), nullptr, 16);
}

bool interfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& iface, std::wstring& path) {
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return false;
    std::vector<uint8_t> storage(required, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, nullptr))
        return false;
    path = detail->DevicePath;
    return true;
}

// One interface, opened without access rights (no other program's handle is disturbed); false
// when it cannot be opened or read.
bool describe(const std::wstring& path, AttachedDevice& a) {
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    PHIDP_PREPARSED_DATA data = nullptr;
    HIDP_CAPS caps{};
    bool ok = HidD_GetAttributes(handle, &attributes) && HidD_GetPreparsedData(handle, &data);
    if (ok) {
        ok = HidP_GetCaps(data, &caps) == HIDP_STATUS_SUCCESS;
        HidD_FreePreparsedData(data);
    }
    if (ok) {
        a.path = utf8Of(path.c_str());
        a.vendorId = attributes.VendorID;
        a.productId = attributes.ProductID;
        a.usagePage = caps.UsagePage;
        a.usage = caps.Usage;
        a.interfaceNumber = interfaceNumberOf(a.path);
        a.serial = hidString(handle, HidD_GetSerialNumberString);
        a.product = hidString(handle, HidD_GetProductString);
        a.manufacturer = hidString(handle, HidD_GetManufacturerString);
    }
    CloseHandle(handle);
    return ok;
}

}  // namespace

bool attachedHidInterfaces(bool all, std::optional<uint16_t> vid, std::optional<uint16_t> pid,
                           std::vector<AttachedDevice>& out, std::string& why) {
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        why =
            "cannot start HID enumeration (SetupAPI error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &iface);
         ++index) {
        std::wstring path;
        AttachedDevice a;
        if (!interfacePath(set, iface, path) || !describe(path, a)) continue;
        if (vid && a.vendorId != *vid) continue;
        if (pid && a.productId != *pid) continue;
        // Windows gives each top-level collection a path of its own: one entry per path.
        if (!all && a.usagePage != race::kHidVendorUsagePage) continue;
        out.push_back(std::move(a));
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

const char* hidInventoryNote() { return nullptr; }

}  // namespace zfota
