// The production HID backend on Windows: SetupAPI over the HID interface class, and the HID
// class driver's report calls on a handle opened for read and write, overlapped.
//
// The report calls (HidD_GetInputReport, HidD_SetOutputReport) wait for the driver. On a handle
// opened overlapped their request belongs to the handle, not to a synchronous file object, so
// CancelIoEx on the handle from another thread ends it with ERROR_OPERATION_ABORTED: that is how
// closing the link ends a transfer that the device stalls in.
#include <windows.h>
// windows.h first: the SetupAPI and HID headers need its types. The HID headers declare C
// functions without saying so.
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <atomic>
#include <cctype>
#include <vector>

#include "libLinker/common/timing.h"
#include "libLinker/hid_backend.h"
#include "libLinker/hid_backend_windows.h"

namespace {

// Converts in two calls, the first for the size and the second for the bytes. Zero length returns
// early because the Windows call treats it as an error; a failed conversion gives an empty string.
std::string utf8Of(const wchar_t* w, size_t n) {
    if (n == 0) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wideOf(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// A HID string (manufacturer, product, serial): at most 126 UTF-16 units plus the terminator.
template <class Getter>
bool hidString(HANDLE handle, Getter get, std::string& utf8) {
    wchar_t buf[256] = {0};
    // The size is in bytes and leaves out the last unit: 512 - 2 = 510, so buf[255] stays zero and
    // the text is terminated whatever the driver writes.
    if (!get(handle, buf, sizeof buf - sizeof(wchar_t))) return false;
    size_t n = 0;
    while (n < 255 && buf[n]) ++n;
    utf8 = utf8Of(buf, n);
    return true;
}

// Lengths are in bytes and count the report id byte; 0 means that the device declares no report of
// that kind.
struct Caps {
    USHORT usagePage = 0;
    USHORT usage = 0;
    USHORT inputBytes = 0;
    USHORT outputBytes = 0;
};

bool readCaps(HANDLE handle, Caps& caps) {
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!HidD_GetPreparsedData(handle, &data)) return false;
    HIDP_CAPS c{};
    const bool ok = HidP_GetCaps(data, &c) == HIDP_STATUS_SUCCESS;
    // Freed before the result is looked at, so that the failure path releases it too.
    HidD_FreePreparsedData(data);
    if (!ok) return false;
    caps.usagePage = c.UsagePage;
    caps.usage = c.Usage;
    caps.inputBytes = c.InputReportByteLength;
    caps.outputBytes = c.OutputReportByteLength;
    return true;
}

HANDLE openPath(const std::wstring& path, DWORD access, DWORD flags) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// The driver's ring of input reports (its default is smaller).
constexpr ULONG kInputBuffers = 64;

class WindowsHidDevice : public IHidDevice {
  public:
    WindowsHidDevice(HANDLE handle, const Caps& caps) : mHandle(handle), mCaps(caps) {}
    ~WindowsHidDevice() override { CloseHandle(mHandle); }
    WindowsHidDevice(const WindowsHidDevice&) = delete;
    WindowsHidDevice& operator=(const WindowsHidDevice&) = delete;

    int getInputReport(uint8_t* buf, size_t length) override {
        if (length == 0) return fail(ERROR_INVALID_PARAMETER);
        // The driver wants a buffer of the report's full length, id byte included.
        std::vector<uint8_t> report(std::max<size_t>(length, mCaps.inputBytes), 0);
        report[0] = buf[0];
        Transfer transfer(*this);
        if (mCancelled.load()) return fail(ERROR_OPERATION_ABORTED);
        if (!HidD_GetInputReport(mHandle, report.data(), static_cast<ULONG>(report.size())))
            return fail(GetLastError());
        const size_t n = std::min(length, mCaps.inputBytes ? size_t(mCaps.inputBytes) : length);
        std::copy(report.begin(), report.begin() + static_cast<long>(n), buf);
        mLastError = 0;
        return static_cast<int>(n);
    }

    int sendOutputReport(const uint8_t* buf, size_t length) override {
        if (length == 0) return fail(ERROR_INVALID_PARAMETER);
        // Sized as the device's caps say: padded with zeros, or cut to the declared length.
        const size_t size = mCaps.outputBytes ? mCaps.outputBytes : length;
        std::vector<uint8_t> report(size, 0);
        std::copy(buf, buf + std::min(length, size), report.begin());
        Transfer transfer(*this);
        if (mCancelled.load()) return fail(ERROR_OPERATION_ABORTED);
        if (!HidD_SetOutputReport(mHandle, report.data(), static_cast<ULONG>(report.size())))
            return fail(GetLastError());
        mLastError = 0;
        return static_cast<int>(std::min(length, size));
    }

    bool serialNumber(std::string& utf8) override {
        return hidString(mHandle, HidD_GetSerialNumberString, utf8);
    }

    int lastError() const override { return static_cast<int>(mLastError); }
    HidErrorKind lastErrorKind() const override { return hidErrorKindOfWindowsError(mLastError); }

    void cancelTransfers() override {
        mCancelled.store(true);
        // A transfer that saw mCancelled unset has announced itself in mBusy first: cancel
        // until it has returned (a request issued just after a cancel is met by the next one).
        while (mBusy.load()) {
            CancelIoEx(mHandle, nullptr);
            zorvel::timing::sleepMs(1);
        }
    }

  private:
    // Marks a transfer in progress, for cancelTransfers().
    class Transfer {
      public:
        explicit Transfer(WindowsHidDevice& device) : mDevice(device) { mDevice.mBusy.store(true); }
        ~Transfer() { mDevice.mBusy.store(false); }
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;

      private:
        WindowsHidDevice& mDevice;
    };

    int fail(DWORD code) {
        mLastError = code;
        return -1;
    }

    HANDLE mHandle;
    Caps mCaps;
    DWORD mLastError = 0;
    std::atomic<bool> mBusy{false};
    std::atomic<bool> mCancelled{false};
};

class WindowsHidBackend : public IHidBackend {
  public:
    std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
        std::vector<HidDeviceInfo> list;
        GUID hidClass;
        HidD_GetHidGuid(&hidClass);
        HDEVINFO set = SetupDiGetClassDevsW(&hidClass, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return list;
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &iface);
             ++index) {
            std::wstring path;
            if (!interfacePath(set, iface, path)) continue;
            // No access rights are needed for the attributes and caps, and no other program's
            // open handle is disturbed.
            HANDLE handle = openPath(path, 0, 0);
            if (handle == INVALID_HANDLE_VALUE) continue;
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof attributes;
            Caps caps;
            if (HidD_GetAttributes(handle, &attributes) &&
                (vendorId == 0 || attributes.VendorID == vendorId) &&
                (productId == 0 || attributes.ProductID == productId) && readCaps(handle, caps)) {
                HidDeviceInfo info;
                info.path = utf8Of(path.data(), path.size());
                info.vendorId = attributes.VendorID;
                info.productId = attributes.ProductID;
                info.hasSerial = hidString(handle, HidD_GetSerialNumberString, info.serial);
                info.usagePage = caps.usagePage;
                info.usage = caps.usage;
                info.interfaceNumber = hidInterfaceNumberFromPath(info.path);
                hidString(handle, HidD_GetManufacturerString, info.manufacturer);
                hidString(handle, HidD_GetProductString, info.product);
                list.push_back(std::move(info));
            }
            CloseHandle(handle);
        }
        SetupDiDestroyDeviceInfoList(set);
        return list;
    }

    std::unique_ptr<IHidDevice> open(const std::string& path) override {
        HANDLE handle = openPath(wideOf(path), GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        Caps caps;
        if (!readCaps(handle, caps) || !HidD_SetNumInputBuffers(handle, kInputBuffers)) {
            CloseHandle(handle);
            return nullptr;
        }
        return std::make_unique<WindowsHidDevice>(handle, caps);
    }

  private:
    static bool interfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& iface, std::wstring& path) {
        DWORD required = 0;
        // Called without a buffer, this is expected to fail and only yields the size needed. If it
        // yields none, required stays 0 and the next check rejects it; that check also ensures
        // room for the cbSize field written below.
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return false;
        std::vector<uint8_t> storage(required, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        // The API expects the size of the fixed structure here, not that of the whole buffer with
        // the path.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, nullptr))
            return false;
        path = detail->DevicePath;
        return true;
    }
};

}  // namespace

HidErrorKind hidErrorKindOfWindowsError(unsigned long code) {
    switch (code) {
        case ERROR_SUCCESS:
            return HidErrorKind::None;
        case ERROR_DEVICE_NOT_CONNECTED:
            return HidErrorKind::Gone;
        default:
            return HidErrorKind::Other;
    }
}

// Reads the two hex digits after "&mi_" in a device path, in either case: "&MI_02" gives 2 and
// "&mi_0A" gives 10. Returns -1 when the marker is absent or two hex digits do not follow it; the
// length test comes first so that both digits can be indexed.
int hidInterfaceNumberFromPath(const std::string& path) {
    std::string lower(path);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("&mi_");
    if (at == std::string::npos || at + 6 > lower.size() ||
        !std::isxdigit(static_cast<unsigned char>(lower[at + 4])) ||
        !std::isxdigit(static_cast<unsigned char>(lower[at + 5])))
        return -1;
    return std::stoi(lower.substr(at + 4, 2), nullptr, 16);
}

IHidBackend& systemHidBackend() {
    // Made on the first call and never deleted, so references to it stay valid even while static
    // objects are destroyed at exit.
    static WindowsHidBackend* backend = new WindowsHidBackend();
    return *backend;
}
