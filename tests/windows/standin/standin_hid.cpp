// The stand-in hid.dll (see standin.h): the HidD_*/HidP_* calls of the Windows backend, answered
// by simulated devices, and the interface list that the stand-in setupapi.dll hands out.
#include <windows.h>
// windows.h first: the HID headers need its types, and declare C functions without saying so.
extern "C" {
#include <hidsdi.h>
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libLinker/hid_backend.h"
#include "libLinker/sim_entry.h"
#include "race/race_wire.h"
#include "tests/windows/standin/standin.h"

// Answers HID calls from simulated devices by giving each simulated interface a named pipe, whose
// path the caller opens as if it were a device. An exported call takes the one lock of the shared
// Standin, lets identify turn the caller's handle into an interface and an open, and then replies
// from the stored info or the simulated device. The pipe's buffer size tells which interface a
// handle belongs to, and an eight-byte token waiting in the pipe tells which open. No thread
// watches the pipes: new and closed connections are noticed when a call runs pump. Paths must be
// listed before they can be opened, since listing creates the pipes.
extern "C" IHidBackend* zorvelSimBackend(const ZorvelSimHost* host);

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr DWORD kPipeSizeBase = 0x10000;  // a pipe's buffer size names its interface
constexpr uint32_t kTokenMagic = 0x5A53544E;
// A client that opens a path uses up one waiting instance, and the supply is refilled only when
// pump next runs. With three waiting, three opens of one interface can follow each other before
// any other call is made.
constexpr int kSpareInstances = 3;
constexpr DWORD kStallLimitMs = 60000;  // a stall nobody cancels ends as a timeout

// One server end of a pipe. It starts out waiting for a client, becomes connected once, and is
// removed when that client closes its handle; it is not reused for a second client. It owns both
// handles, which pump closes on removal. An openId of 0 means no client yet, as the ids given out
// start at 1.
struct Instance {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED connect{};
    bool connected = false;
    uint32_t openId = 0;
};

// What a caller sees as one HID interface. Its position in Standin::interfaces is built into the
// buffer size of its pipes, so entries may be appended but not removed or reordered while a handle
// is open.
struct Interface {
    std::string simPath;
    int index = 0;  // 0: the vendor interface; 1: the one with another usage page
    uint16_t usagePage = race::kHidVendorUsagePage;
    HidDeviceInfo info;
    std::wstring path;
    std::list<Instance> instances;  // a pending connect keeps its OVERLAPPED where it is
};

// What one client handle reaches. The device is kept from the moment the connection is noticed, so
// later changes to who holds the path do not redirect the handle.
struct Open {
    size_t iface = 0;
    std::unique_ptr<IHidDevice> device;  // null: the device was away when the handle opened
};

// An error to inject into report calls. Each use lowers count by one, and an entry at zero stays
// in the list but no longer fires.
struct Fault {
    enum Kind { Get, Set, Stall } kind;
    DWORD code;
    int count;
};

// The block behind the opaque PHIDP_PREPARSED_DATA. It holds copies of all it needs, so
// HidP_GetCaps can answer without the device, the handle or the lock.
struct Preparsed {
    uint32_t magic;
    uint16_t usagePage;
    uint16_t usage;
    uint16_t inputBytes;
    uint16_t outputBytes;
};

// GetTickCount64 counts from system start, so changes to the wall clock do not make simulated time
// jump.
int64_t steadyNowMs() { return static_cast<int64_t>(GetTickCount64()); }
void dropLog(const char*, const char*) {}
const ZorvelSimHost kOwnHost{&dropLog, &steadyNowMs};

class Standin {
  public:
    static Standin& instance() {
        static Standin* s = new Standin();  // lives as long as the process
        return *s;
    }

    // The exported calls take this before they touch anything below. It is not recursive, so the
    // methods of this class expect it to be held already and do not lock it themselves.
    std::mutex mutex;
    IHidBackend* backend = nullptr;
    std::vector<std::string> entries;
    // Code passes around indices into this vector instead of references, because interfaceFor may
    // append to it and move the elements.
    std::vector<Interface> interfaces;
    std::map<uint32_t, Open> opens;
    // The last token read from each handle value. Entries stay after the handle is closed;
    // identify copes with that by looking the id up in opens, where a closed connection is gone.
    std::map<HANDLE, uint32_t> handleOpens;
    std::vector<Fault> faults;
    uint32_t nextOpenId = 1;
    int stalled = 0;

    IHidBackend& simulator() {
        // Built on first need, so a backend set through zorvelStandinUseBackend before that is
        // used instead and no second simulator comes into being.
        if (!backend) backend = zorvelSimBackend(&kOwnHost);
        return *backend;
    }

    void setDevices(const std::string& text) { entries = split(text, ';'); }

    // Replaces the whole fault list, including uses still left. For example "get:31:2,set:5" makes
    // two input report calls fail with 31 and one output report call fail with 5, since a count
    // left out stays 1. Items of another form are skipped.
    void setFaults(const std::string& text) {
        faults.clear();
        for (const std::string& item : split(text, ',')) {
            Fault f{Fault::Get, 0, 1};
            unsigned code = 0;
            int count = 1;
            // One converted value is enough here: "get:31" returns 1 and leaves count at its
            // default, while "get:31:2" returns 2 and sets both.
            if (std::sscanf(item.c_str(), "get:%u:%d", &code, &count) >= 1) {
                f = {Fault::Get, code, count};
            } else if (std::sscanf(item.c_str(), "set:%u:%d", &code, &count) >= 1) {
                f = {Fault::Set, code, count};
            } else if (std::sscanf(item.c_str(), "stall:%d", &count) >= 0 &&
                       item.rfind("stall", 0) == 0) {
                f = {Fault::Stall, ERROR_OPERATION_ABORTED, count};
            } else {
                continue;
            }
            faults.push_back(f);
        }
    }

    // Takes one fault of the kind, if any is left.
    bool takeFault(Fault::Kind kind, DWORD& code) {
        // Faults of one kind are used up in list order. With "get:31:1,get:5:1" the first call
        // gets 31, the second 5, and the third finds nothing and goes on to the device.
        for (Fault& f : faults) {
            if (f.kind != kind || f.count <= 0) continue;
            --f.count;
            code = f.code;
            return true;
        }
        return false;
    }

    // The interface of a simulator path, made on first use.
    size_t interfaceFor(const std::string& simPath, int index, uint16_t usagePage) {
        // An interface is found again by simulator path and index together, so a device that comes
        // back keeps the pipe path it had and handles opened earlier still match it.
        for (size_t i = 0; i < interfaces.size(); ++i)
            if (interfaces[i].simPath == simPath && interfaces[i].index == index) return i;
        Interface iface;
        iface.simPath = simPath;
        iface.index = index;
        iface.usagePage = usagePage;
        iface.info = infoOf(simPath);
        wchar_t name[256];
        // The process id keeps two test processes from sharing pipes, and the final number, the
        // position in the vector, keeps the paths within one process apart even for devices with
        // equal ids.
        std::swprintf(name, 256,
                      L"\\\\.\\pipe\\zorvel-standin-%lu\\hid#vid_%04x&pid_%04x&mi_%02x#%u#"
                      L"{4d1e55b2-f16f-11cf-88cb-001111000030}",
                      GetCurrentProcessId(), iface.info.vendorId, iface.info.productId, index,
                      static_cast<unsigned>(interfaces.size()));
        iface.path = name;
        interfaces.push_back(std::move(iface));
        // Creates the waiting pipes before the path is handed out; without them a client opening
        // the path at once would find no pipe.
        pump();
        return interfaces.size() - 1;
    }

    HidDeviceInfo infoOf(const std::string& simPath) {
        for (HidDeviceInfo& d : simulator().enumerate(0, 0))
            if (d.path == simPath) return d;
        // With no match the ids stay at their defaults and only the path is filled in, so the
        // caller still gets an entry it can build an interface from.
        HidDeviceInfo none;
        none.path = simPath;
        return none;
    }

    // A path counts as present when the simulator can open it at this moment; nothing is
    // remembered between calls.
    bool present(const std::string& simPath) { return simulator().open(simPath) != nullptr; }

    // The interfaces listed now, in order.
    std::vector<size_t> listed() {
        std::vector<size_t> out;
        for (const std::string& entry : entries) {
            // The wildcard entry stands for whatever bus nodes the simulator enumerates now, so
            // devices that come and go change the list without a new setDevices call.
            if (entry == "sim:bus/*") {
                for (const HidDeviceInfo& d : simulator().enumerate(0, 0)) {
                    if (d.path.rfind("sim:bus/", 0) != 0) continue;
                    // A node's path stays; the device that holds it may have changed.
                    const size_t i = interfaceFor(d.path, 0, race::kHidVendorUsagePage);
                    interfaces[i].info = d;
                    out.push_back(i);
                }
                continue;
            }
            // An entry is a simulator path with an optional suffix. "X|usage=ff00" lists the
            // vendor interface of X and then a second one with usage page 0xff00; plain "X" has no
            // bar, so substr takes the whole text. When X is away, neither is listed.
            const size_t bar = entry.find('|');
            const std::string simPath = entry.substr(0, bar);
            if (!present(simPath)) continue;
            out.push_back(interfaceFor(simPath, 0, race::kHidVendorUsagePage));
            unsigned page = 0;
            if (bar != std::string::npos &&
                std::sscanf(entry.c_str() + bar + 1, "usage=%x", &page) == 1)
                out.push_back(interfaceFor(simPath, 1, static_cast<uint16_t>(page)));
        }
        return out;
    }

    // Keeps spare pipe instances waiting, hands each connected one its token and lets go of
    // those whose client handle was closed.
    void pump() {
        for (size_t i = 0; i < interfaces.size(); ++i) {
            Interface& iface = interfaces[i];
            int spare = 0;
            for (auto it = iface.instances.begin(); it != iface.instances.end();) {
                Instance& in = *it;
                // A zero timeout only polls. The event is signalled when the pending connect
                // completes, which is how a client's open is noticed.
                if (!in.connected && WaitForSingleObject(in.event, 0) == WAIT_OBJECT_0) {
                    connected(i, in);
                }
                if (in.connected) {
                    DWORD avail = 0;
                    // Peeking at the server end reads nothing but fails with ERROR_BROKEN_PIPE
                    // once the client has closed its handle. Other failures leave the instance in
                    // place.
                    if (!PeekNamedPipe(in.server, nullptr, 0, nullptr, &avail, nullptr) &&
                        GetLastError() == ERROR_BROKEN_PIPE) {
                        // Erasing the open also destroys its simulated device, so closing the
                        // client handle closes the device, though not before the next pump.
                        opens.erase(in.openId);
                        CloseHandle(in.server);
                        CloseHandle(in.event);
                        it = iface.instances.erase(it);
                        continue;
                    }
                } else {
                    ++spare;
                }
                ++it;
            }
            for (; spare < kSpareInstances; ++spare) addInstance(i);
        }
    }

    void addInstance(size_t i) {
        Instance in;
        // Interface 2, for example, asks for buffers of 0x10002 bytes, and identify gets the 2
        // back by subtracting the base.
        const DWORD size = kPipeSizeBase + static_cast<DWORD>(i);
        in.server =
            CreateNamedPipeW(interfaces[i].path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, size, size, 0, nullptr);
        // A pipe that cannot be created is left out; the next pump counts the spares again and
        // makes another attempt.
        if (in.server == INVALID_HANDLE_VALUE) return;
        in.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        interfaces[i].instances.push_back(in);  // before the connect: its OVERLAPPED stays put
        Instance& added = interfaces[i].instances.back();
        added.connect.hEvent = added.event;
        // The usual outcome is a failure with ERROR_IO_PENDING, which needs no action as pump
        // watches the event. A client may also slip in between creation and this call; that gives
        // ERROR_PIPE_CONNECTED with no later completion to wait for, so the connection is taken up
        // here.
        if (ConnectNamedPipe(added.server, &added.connect)) {
            connected(i, added);
        } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
            connected(i, added);
        }
    }

    // Gives a new connection its id, puts the token in the pipe for identify to read from the
    // client end, and opens the device. It runs once per instance, since a second token would stay
    // in the pipe as stray data.
    void connected(size_t i, Instance& in) {
        in.connected = true;
        in.openId = nextOpenId++;
        const uint32_t token[2] = {kTokenMagic, in.openId};
        OVERLAPPED ov{};
        // The write has its own event, and its completion is awaited before returning, because the
        // token and the OVERLAPPED live on this stack frame.
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD written = 0;
        if (WriteFile(in.server, token, sizeof token, nullptr, &ov) ||
            GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(in.server, &ov, &written, TRUE);
        CloseHandle(ov.hEvent);
        Open open;
        open.iface = i;
        open.device = simulator().open(interfaces[i].simPath);
        opens[in.openId] = std::move(open);
    }

    // The interface of a handle (SIZE_MAX: not one of ours) and, for a handle opened for reading
    // and writing, its open.
    size_t identify(HANDLE handle, Open** open) {
        // Must come first: a client that has just opened the path has no token in its pipe until
        // pump notices the connection, and connections closed since must leave opens before the
        // lookup below.
        pump();
        *open = nullptr;
        DWORD flags = 0;
        DWORD outSize = 0;
        DWORD inSize = 0;
        DWORD maxInstances = 0;
        // Handles that are not pipes fail the query, and pipes with smaller buffers or a number
        // beyond the vector are turned away. The interface is known from this alone, even for a
        // handle without read access.
        if (!GetNamedPipeInfo(handle, &flags, &outSize, &inSize, &maxInstances) ||
            outSize < kPipeSizeBase || outSize - kPipeSizeBase >= interfaces.size())
            return SIZE_MAX;
        const size_t iface = outSize - kPipeSizeBase;
        DWORD avail = 0;
        // Peeking needs read access, so a handle opened only for queries yields no token and its
        // open stays null. The eight bytes are the whole token; once read they are gone, and later
        // calls rely on handleOpens.
        if (PeekNamedPipe(handle, nullptr, 0, nullptr, &avail, nullptr) && avail >= 8) {
            // A handle value seen before may belong to a new connection now: its token says.
            uint32_t token[2] = {0, 0};
            OVERLAPPED ov{};
            ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD got = 0;
            if (ReadFile(handle, token, sizeof token, nullptr, &ov) ||
                GetLastError() == ERROR_IO_PENDING)
                GetOverlappedResult(handle, &ov, &got, TRUE);
            CloseHandle(ov.hEvent);
            if (got == sizeof token && token[0] == kTokenMagic) handleOpens[handle] = token[1];
        }
        const auto known = handleOpens.find(handle);
        if (known != handleOpens.end()) {
            const auto it = opens.find(known->second);
            // The interface must agree as well, so an old entry for a reused handle value is not
            // taken for an open of another interface.
            if (it != opens.end() && it->second.iface == iface) *open = &it->second;
        }
        return iface;
    }

    // The open behind a handle that transfers reports, or the error the HID class driver gives
    // for the handle (0: none).
    DWORD reportOpen(HANDLE handle, Open** open) {
        const size_t i = identify(handle, open);
        if (i == SIZE_MAX) return ERROR_INVALID_HANDLE;
        if (!*open) return ERROR_ACCESS_DENIED;  // opened without read and write access
        if (interfaces[i].index != 0) return ERROR_INVALID_FUNCTION;
        return 0;
    }

  private:
    Standin() {
        if (const char* d = std::getenv("ZORVEL_STANDIN_DEVICES")) setDevices(d);
        if (const char* f = std::getenv("ZORVEL_STANDIN_FAULTS")) setFaults(f);
    }

    // Empty pieces are dropped, so "a;;b;" gives "a" and "b", and an empty text gives no items.
    static std::vector<std::string> split(const std::string& text, char sep) {
        std::vector<std::string> out;
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = text.find(sep, start);
            const std::string item =
                text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!item.empty()) out.push_back(item);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return out;
    }
};

// Turns the errno value a simulated device reports into the code a Windows caller reads from
// GetLastError. Values not named here become ERROR_GEN_FAILURE.
DWORD windowsErrorOf(int err) {
    switch (err) {
        case ENODEV:
        case ENXIO:
            return ERROR_DEVICE_NOT_CONNECTED;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ETIMEDOUT:
            return ERROR_SEM_TIMEOUT;
        default:
            return ERROR_GEN_FAILURE;
    }
}

BOOLEAN failWith(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The length is in bytes and must cover the terminating zero, which the -1 makes part of n. "ABC"
// gives n = 4 and needs 8 bytes; a shorter buffer is refused, not filled with a cut string.
bool putString(const std::string& utf8, PVOID buffer, ULONG length) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    if (n <= 0 || !buffer || length < static_cast<ULONG>(n) * sizeof(wchar_t)) return false;
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, static_cast<wchar_t*>(buffer), n);
    return true;
}

enum class HidStringKind { Serial, Product, Manufacturer };

BOOLEAN hidString(HANDLE handle, PVOID buffer, ULONG length, HidStringKind kind) {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    Open* open = nullptr;
    const size_t i = s.identify(handle, &open);
    if (i == SIZE_MAX) return failWith(ERROR_INVALID_HANDLE);
    const HidDeviceInfo& info = s.interfaces[i].info;
    std::string text = kind == HidStringKind::Serial    ? info.serial
                       : kind == HidStringKind::Product ? info.product
                                                        : info.manufacturer;
    if (open && kind == HidStringKind::Serial) {
        // The serial number of the device this handle reaches, which need not be the one that
        // holds its path now (a node taken over by a sibling while the handle's device was away).
        if (!open->device || !open->device->serialNumber(text))
            return failWith(ERROR_DEVICE_NOT_CONNECTED);
    }
    if (!putString(text, buffer, length)) return failWith(ERROR_INVALID_USER_BUFFER);
    return TRUE;
}

// A stall: a read pending on the caller's own handle, which only CancelIoEx (or closing the
// handle) ends.
BOOLEAN stall(HANDLE handle) {
    uint8_t byte = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD got = 0;
    DWORD error = ERROR_SUCCESS;
    if (!ReadFile(handle, &byte, 1, nullptr, &ov)) error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        if (WaitForSingleObject(ov.hEvent, kStallLimitMs) != WAIT_OBJECT_0) {
            // The cancelled read must be waited for before returning, because the system may still
            // write to ov and byte, which are on this stack.
            CancelIoEx(handle, &ov);
            GetOverlappedResult(handle, &ov, &got, TRUE);
            CloseHandle(ov.hEvent);
            return failWith(ERROR_SEM_TIMEOUT);
        }
        // A read ended by CancelIoEx gives ERROR_OPERATION_ABORTED here, and that is what the
        // caller sees.
        error = GetOverlappedResult(handle, &ov, &got, FALSE) ? ERROR_SUCCESS : GetLastError();
    }
    CloseHandle(ov.hEvent);
    return failWith(error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error);
}

}  // namespace

// ---- The HID class calls --------------------------------------------------------------------

STANDIN_EXPORT void __stdcall HidD_GetHidGuid(LPGUID guid) {
    *guid = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}

// The open is not needed, so handles without read and write access get an answer too, as an
// enumeration that only queries devices requires.
STANDIN_EXPORT BOOLEAN __stdcall HidD_GetAttributes(HANDLE handle, PHIDD_ATTRIBUTES attributes) {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    Open* open = nullptr;
    const size_t i = s.identify(handle, &open);
    if (i == SIZE_MAX) return failWith(ERROR_INVALID_HANDLE);
    attributes->Size = sizeof *attributes;
    attributes->VendorID = s.interfaces[i].info.vendorId;
    attributes->ProductID = s.interfaces[i].info.productId;
    attributes->VersionNumber = 0x0100;
    return TRUE;
}

STANDIN_EXPORT BOOLEAN __stdcall HidD_GetPreparsedData(HANDLE handle, PHIDP_PREPARSED_DATA* data) {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    Open* open = nullptr;
    const size_t i = s.identify(handle, &open);
    if (i == SIZE_MAX) return failWith(ERROR_INVALID_HANDLE);
    // Presence is checked on each call, so a device that left after its path was listed fails
    // here, while HidD_GetAttributes still answers from stored info.
    if (!s.present(s.interfaces[i].simPath)) return failWith(ERROR_DEVICE_NOT_CONNECTED);
    const bool vendor = s.interfaces[i].index == 0;
    // The caller owns this block and gives it back through HidD_FreePreparsedData. The second
    // interface reports three input bytes and no output report.
    auto* p = new Preparsed{kTokenMagic, s.interfaces[i].usagePage, 1,
                            static_cast<uint16_t>(vendor ? race::kInputReportSize : 3),
                            static_cast<uint16_t>(vendor ? race::kOutputReportSize : 0)};
    *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(p);
    return TRUE;
}

STANDIN_EXPORT BOOLEAN __stdcall HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) {
    delete reinterpret_cast<Preparsed*>(data);
    return TRUE;
}

STANDIN_EXPORT NTSTATUS __stdcall HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) {
    const auto* p = reinterpret_cast<const Preparsed*>(data);
    if (!p || p->magic != kTokenMagic) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    // Fields not set below read as zero, so the interface shows no feature reports.
    std::memset(caps, 0, sizeof *caps);
    caps->UsagePage = p->usagePage;
    caps->Usage = p->usage;
    caps->InputReportByteLength = p->inputBytes;
    caps->OutputReportByteLength = p->outputBytes;
    return HIDP_STATUS_SUCCESS;
}

STANDIN_EXPORT BOOLEAN __stdcall HidD_SetNumInputBuffers(HANDLE handle, ULONG buffers) {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    Open* open = nullptr;
    if (s.identify(handle, &open) == SIZE_MAX) return failWith(ERROR_INVALID_HANDLE);
    // Only the range is checked: 2 and 512 pass, 1 and 513 fail. The number is not stored.
    return buffers >= 2 && buffers <= 512 ? TRUE : failWith(ERROR_INVALID_PARAMETER);
}

STANDIN_EXPORT BOOLEAN __stdcall HidD_GetSerialNumberString(HANDLE handle, PVOID buffer,
                                                            ULONG length) {
    return hidString(handle, buffer, length, HidStringKind::Serial);
}

STANDIN_EXPORT BOOLEAN __stdcall HidD_GetProductString(HANDLE handle, PVOID buffer, ULONG length) {
    return hidString(handle, buffer, length, HidStringKind::Product);
}

STANDIN_EXPORT BOOLEAN __stdcall HidD_GetManufacturerString(HANDLE handle, PVOID buffer,
                                                            ULONG length) {
    return hidString(handle, buffer, length, HidStringKind::Manufacturer);
}

STANDIN_EXPORT BOOLEAN __stdcall HidD_GetInputReport(HANDLE handle, PVOID buffer, ULONG length) {
    Standin& s = Standin::instance();
    std::unique_lock<std::mutex> lock(s.mutex);
    Open* open = nullptr;
    if (const DWORD error = s.reportOpen(handle, &open)) return failWith(error);
    DWORD code = 0;
    // Faults are taken only after the handle has passed reportOpen, stalls before get errors, and
    // both before the device check, so they fire even when the device is away.
    if (s.takeFault(Fault::Stall, code)) {
        ++s.stalled;
        // The lock is released for the wait so that other threads can make calls, see the count
        // through zorvelStandinStalled and cancel the read. The open must not be used afterwards,
        // as another call may have erased it meanwhile.
        lock.unlock();
        const BOOLEAN result = stall(handle);
        // Saved across the locking, which may change the thread's last error.
        const DWORD error = GetLastError();
        lock.lock();
        --s.stalled;
        SetLastError(error);
        return result;
    }
    if (s.takeFault(Fault::Get, code)) return failWith(code);
    if (!open->device) return failWith(ERROR_DEVICE_NOT_CONNECTED);
    const int n = open->device->getInputReport(static_cast<uint8_t*>(buffer), length);
    if (n < 0) return failWith(windowsErrorOf(open->device->lastError()));
    return TRUE;
}

STANDIN_EXPORT BOOLEAN __stdcall HidD_SetOutputReport(HANDLE handle, PVOID buffer, ULONG length) {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    Open* open = nullptr;
    if (const DWORD error = s.reportOpen(handle, &open)) return failWith(error);
    DWORD code = 0;
    if (s.takeFault(Fault::Set, code)) return failWith(code);
    if (!open->device) return failWith(ERROR_DEVICE_NOT_CONNECTED);
    const int n = open->device->sendOutputReport(static_cast<const uint8_t*>(buffer), length);
    if (n < 0) return failWith(windowsErrorOf(open->device->lastError()));
    return TRUE;
}

// ---- For the stand-in setupapi.dll and the tests -------------------------------------------

// The paths of the interfaces listed now, each followed by a zero and the list by another; the
// number of wide characters needed (the list is written only when it fits in cap).
STANDIN_EXPORT size_t zorvelStandinInterfacePaths(wchar_t* out, size_t cap) {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::wstring all;
    for (size_t i : s.listed()) {
        all += s.interfaces[i].path;
        all += L'\0';
    }
    all += L'\0';
    if (out && cap >= all.size()) std::memcpy(out, all.data(), all.size() * sizeof(wchar_t));
    return all.size();
}

// Passing null makes the next use build the own simulator again. Handles already open keep the
// devices they got from the earlier backend.
STANDIN_EXPORT void zorvelStandinUseBackend(IHidBackend* backend) {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.backend = backend;
}

// Changes only what is listed from now on; interfaces already made and handles already open stay.
// Null means no devices.
STANDIN_EXPORT void zorvelStandinSetDevices(const char* text) {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.setDevices(text ? text : "");
}

STANDIN_EXPORT void zorvelStandinSetFaults(const char* text) {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.setFaults(text ? text : "");
}

// Writes the UTF-8 path and returns its length without the zero, though cap must have room for it:
// 80 characters need a cap of 81 and return 80. A result of 0 means the interface is not listed
// now or the path does not fit.
STANDIN_EXPORT size_t zorvelStandinPathOf(const char* simPath, int interfaceIndex, char* out,
                                          size_t cap) {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (size_t i : s.listed()) {
        const Interface& iface = s.interfaces[i];
        if (iface.simPath != simPath || iface.index != interfaceIndex) continue;
        const int n =
            WideCharToMultiByte(CP_UTF8, 0, iface.path.c_str(), -1, nullptr, 0, nullptr, nullptr);
        if (n <= 0 || static_cast<size_t>(n) > cap) return 0;
        WideCharToMultiByte(CP_UTF8, 0, iface.path.c_str(), -1, out, n, nullptr, nullptr);
        return static_cast<size_t>(n - 1);
    }
    return 0;
}

// Lets a test wait until a read is really stalled before it cancels it.
STANDIN_EXPORT int zorvelStandinStalled() {
    Standin& s = Standin::instance();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.stalled;
}
