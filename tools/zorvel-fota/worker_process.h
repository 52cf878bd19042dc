#pragma once
// A child process of the tool with its standard output and standard error on pipes: the
// workers of a many-device update. A worker runs in its own process group, so that a Ctrl-C on
// the terminal reaches only the tool, which then asks each worker to stop exactly once.

#include <string>
#include <vector>

namespace zfota {

class WorkerProcess {
  public:
    WorkerProcess() = default;
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Starts argv[0] (a path) with the arguments; false, with the reason, when it cannot.
    bool start(const std::vector<std::string>& argv, std::string& why);
    // Reads what the worker wrote since the last call, waiting at most timeoutMs for any of the
    // running workers. Appends to each worker's out and err; returns when something arrived, a
    // pipe closed, or the time is up.
    static void pump(const std::vector<WorkerProcess*>& workers, int timeoutMs);
    // True once both pipes are closed and the process has ended; exitStatus is its exit status
    // (128 + signal when a signal ended it).
    bool finished(int& exitStatus);
    // Asks the worker to stop (SIGINT: abandon cleanly; a second one: leave at once).
    void interrupt();

    std::string out;  // standard output not yet taken by the caller
    std::string err;  // standard error not yet taken by the caller

  private:
    long mPid = -1;                               // the process id (a process handle on Windows)
    [[maybe_unused]] unsigned long mChildId = 0;  // Windows: the process id, for the console
                                                  // control event
    int mOutFd = -1;
    int mErrFd = -1;
    bool mReaped = false;
    int mStatus = 0;
};

// Called first thing in main: a worker ends when the tool that started it ends, whatever ended
// the tool (a SIGKILL included), so that no worker goes on unsupervised to a commit. Linux: the
// worker learns the tool's process id from its environment, asks for SIGKILL on its parent's
// death and leaves at once if the tool is already gone. Windows: the tool's job object ends its
// workers with it (nothing to do here). A process that is no worker is left alone.
void endWithParent();

// The path of the running program, for starting workers of the same build.
std::string currentExecutable();
// The absolute form of a path (as given when it cannot be resolved).
std::string absolutePath(const std::string& path);
// Whether standard error is a terminal, and its width in columns (0 when unknown).
bool stderrIsTerminal();
int terminalColumns();
// A stop request that arrived since the last call: 130 for Ctrl-C, 143 for a termination
// request, 0 for none. The tool keeps these signals blocked and takes them here.
int takeStopRequest();
// Writes to standard error as it is, with no buffering (the redrawn lines of the terminal).
void writeStderr(const std::string& text);

}  // namespace zfota
