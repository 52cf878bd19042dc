/*
 * Runs workers with CreateProcessW, collects their output from two anonymous pipes, and reports
 * their exit codes. A caller starts a worker, calls pump until both pipes are closed, then gets
 * the code from finished; the handles are kept as integers, with -1 for a closed pipe. A shared
 * job object ties the workers' lives to the tool. Console events arrive in a handler that leaves a
 * code in an atomic, where takeStopRequest picks it up.
 */
#include <windows.h>

#include <atomic>
#include <mutex>

#include "stop_signals_windows.h"
#include "worker_process.h"

namespace zfota {

namespace {
std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The first call measures and the second converts. The length is passed explicitly, so no
    // terminator is counted; a length of zero would be an error, hence the early return for empty
    // text.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                        nullptr);
    return s;
}

// Call this right after the failing function, since other system calls, CloseHandle among them,
// can replace the last error.
std::string lastErrorText() {
    char buf[256] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   GetLastError(), 0, buf, sizeof buf, nullptr);
    std::string text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// One argument quoted so that the C runtime's command-line parser gives it back unchanged.
std::wstring quoted(const std::wstring& arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Backslashes are counted and held back, because their meaning depends on whether a quote
    // follows.
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes 1 * 2 + 1 = 3: two give back the backslash and the
        // third escapes the quote. Before other characters backslashes stay as they are.
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes are doubled so that the closing quote still closes the argument: one at
    // the end becomes two.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// Reads what is there; false once the pipe is closed.
bool drain(HANDLE& pipe, std::string& into) {
    for (;;) {
        DWORD available = 0;
        // A read on an empty anonymous pipe would block, so the loop first asks how much is there
        // and never requests more than that. The peek fails once the write ends are closed and the
        // data is used up.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            CloseHandle(pipe);
            pipe = nullptr;
            return false;
        }
        if (available == 0) return true;
        char buf[4096];
        DWORD got = 0;
        if (!ReadFile(pipe, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr) ||
            got == 0) {
            CloseHandle(pipe);
            pipe = nullptr;
            return false;
        }
        into.append(buf, got);
    }
}

// Atomic because the system runs the console handler on a thread of its own. It holds one request:
// a later event replaces one not yet taken.
std::atomic<int> gStopRequest{0};

BOOL WINAPI onConsoleControl(DWORD event) {
    gStopRequest.store(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 143);
    // The workers get the same event on the same console; the parent stays to gather them.
    if (endsTheProcess(event)) holdUntilProcessEnds();
    return TRUE;
}
}  // namespace

// The pipe handles live in mOutFd / mErrFd as integers, the process handle in mPid.
WorkerProcess::~WorkerProcess() {
    HANDLE out = reinterpret_cast<HANDLE>(static_cast<intptr_t>(mOutFd));
    HANDLE err = reinterpret_cast<HANDLE>(static_cast<intptr_t>(mErrFd));
    if (mOutFd >= 0) CloseHandle(out);
    if (mErrFd >= 0) CloseHandle(err);
    if (mPid > 0) {
        HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(mPid));
        // TerminateProcess only starts the ending, so the wait makes sure the worker is gone
        // before its handle is closed.
        if (!mReaped) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, INFINITE);
        }
        CloseHandle(process);
    }
}

namespace {
// The job of the tool's workers: closed when the tool ends (however it ends), which ends every
// process in it. Never closed before: a worker must not outlive the tool.
HANDLE workerJob() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (!j) return j;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return j;
    }();
    return job;
}
}  // namespace

void endWithParent() {}

bool WorkerProcess::start(const std::vector<std::string>& argv, std::string& why) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        why = lastErrorText();
        return false;
    }
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        why = lastErrorText();
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return false;
    }
    // Both ends were created inheritable; the worker should get the write ends alone.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    // Standard input is the null device, so a worker that reads it gets end of file at once
    // instead of console input.
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    std::wstring commandLine;
    for (const std::string& a : argv) {
        if (!commandLine.empty()) commandLine += L' ';
        commandLine += quoted(widen(a));
    }
    PROCESS_INFORMATION pi{};
    // A process group of its own: a Ctrl-C on the console reaches only the tool, which passes
    // it on with CTRL_BREAK_EVENT.
    // Started suspended and put in the tool's job before it runs: the job ends it with the tool.
    const BOOL ok =
        CreateProcessW(widen(argv.front()).c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                       CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
    if (ok) {
        if (HANDLE job = workerJob()) AssignProcessToJobObject(job, pi.hProcess);
        ResumeThread(pi.hThread);
    }
    if (!ok) why = lastErrorText();
    // The worker has its own copies now. If the tool kept these, the pipes would never report
    // their end and finished would stay false.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!ok) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        return false;
    }
    CloseHandle(pi.hThread);
    mPid = static_cast<long>(reinterpret_cast<intptr_t>(pi.hProcess));
    // The worker leads its process group, so its process id is also the group id that interrupt
    // needs.
    mChildId = pi.dwProcessId;
    mOutFd = static_cast<int>(reinterpret_cast<intptr_t>(outRead));
    mErrFd = static_cast<int>(reinterpret_cast<intptr_t>(errRead));
    return true;
}

void WorkerProcess::pump(const std::vector<WorkerProcess*>& workers, int timeoutMs) {
    // Anonymous pipes cannot be waited on together: look at each, then sleep a little.
    const DWORD deadline = GetTickCount() + static_cast<DWORD>(timeoutMs);
    for (;;) {
        bool any = false;
        for (WorkerProcess* w : workers) {
            for (int* fd : {&w->mOutFd, &w->mErrFd}) {
                if (*fd < 0) continue;
                HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<intptr_t>(*fd));
                std::string& into = fd == &w->mOutFd ? w->out : w->err;
                const size_t before = into.size();
                // drain closes the handle but clears just the local copy, so the member must be
                // set to -1 here. A closed pipe counts as news, letting the caller go on to
                // finished without delay.
                if (!drain(pipe, into)) {
                    *fd = -1;
                    any = true;
                }
                any = any || into.size() != before;
            }
        }
        // The unsigned subtraction survives the wrap of the tick count: a deadline of 5 at tick
        // 4294967290 leaves 11 ms.
        if (any || static_cast<int>(deadline - GetTickCount()) <= 0) return;
        Sleep(10);
    }
}

bool WorkerProcess::finished(int& exitStatus) {
    if (mPid <= 0 || mOutFd >= 0 || mErrFd >= 0) return false;
    // The wait blocks until the process ends. The handle stays open afterwards for the destructor
    // to close.
    if (!mReaped) {
        HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(mPid));
        WaitForSingleObject(process, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(process, &code);
        mStatus = static_cast<int>(code);
        mReaped = true;
    }
    exitStatus = mStatus;
    return true;
}

void WorkerProcess::interrupt() {
    // CTRL_BREAK_EVENT is used because a new process group starts with Ctrl-C disabled.
    if (mPid > 0 && !mReaped) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, mChildId);
}

std::string currentExecutable() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
    return n ? narrow(std::wstring(buf, n)) : std::string();
}

std::string absolutePath(const std::string& path) {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(widen(path).c_str(), sizeof buf / sizeof buf[0], buf, nullptr);
    return n ? narrow(std::wstring(buf, n)) : path;
}

bool stderrIsTerminal() {
    DWORD mode = 0;
    // The mode can be read only from a console handle, so this fails when standard error goes to a
    // file or pipe.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    // Both edges are inclusive: columns 0 to 119 make 120.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

int takeStopRequest() {
    static std::once_flag once;
    // The handler is installed by the first call, so the tool must call this early for stop events
    // to be recorded.
    std::call_once(once, [] { SetConsoleCtrlHandler(&onConsoleControl, TRUE); });
    return gStopRequest.exchange(0);
}

void writeStderr(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

}  // namespace zfota
