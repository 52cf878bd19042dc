/*
 * Runs workers with posix_spawn, collects what they print through two non-blocking pipes, and
 * reports how they ended. A caller starts a worker, calls pump until both pipes are closed, then
 * gets the status from finished, which reaps the process; a descriptor of -1 marks a closed pipe
 * throughout. An environment variable set by start tells endWithParent in the worker whose child
 * it is. takeStopRequest needs the stop signals to be blocked in the tool.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "worker_process.h"

extern char** environ;

namespace zfota {

namespace {
// The tool's process id, in the environment of each of its workers.
constexpr const char* kParentVariable = "ZORVEL_FOTA_WORKER_OF";

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads what is there; false once the pipe is closed.
bool drain(int& fd, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            // A short read means the pipe is empty for now: 5000 waiting bytes come as 4096 and
            // then 904, which ends the loop. After exactly 4096, the next read on a pipe still
            // open gives EAGAIN.
            if (static_cast<size_t>(n) < sizeof buf) return true;
            continue;
        }
        if (n < 0 && (errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        closeFd(fd);
        return false;
    }
}
}  // namespace

WorkerProcess::~WorkerProcess() {
    closeFd(mOutFd);
    closeFd(mErrFd);
    // Once reaped, the process id may belong to another process, so mReaped holds back the kill.
    // The waitpid leaves no zombie behind.
    if (mPid > 0 && !mReaped) {
        ::kill(static_cast<pid_t>(mPid), SIGKILL);
        int status = 0;
        ::waitpid(static_cast<pid_t>(mPid), &status, 0);
    }
}

bool WorkerProcess::start(const std::vector<std::string>& argv, std::string& why) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of workers started later: a write end copied there
    // would hold back the end of file, and finished would stay false. The dup2 copies do not carry
    // the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The tool blocks the stop signals for its own watcher: the worker starts with none blocked,
    // default handlers, and a process group of its own.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment, with this process's id for endWithParent.
    const std::string parent = std::string(kParentVariable) + "=" + std::to_string(::getpid());
    std::vector<char*> env;
    const size_t nameLength = std::strlen(kParentVariable);
    // An inherited entry of this name is dropped so that the worker finds just the new one; the
    // test for '=' keeps longer names that begin alike.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, kParentVariable, nameLength) != 0 || (*e)[nameLength] != '=')
            env.push_back(*e);
    }
    env.push_back(const_cast<char*>(parent.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, argv.front().c_str(), &actions, &attr, args.data(), env.data());
    // The tool's own copies of the write ends must go as well, whether or not the spawn worked:
    // while one is open, drain never sees the end of file.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        why = std::strerror(rc);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return false;
    }
    mPid = pid;
    mOutFd = outPipe[0];
    mErrFd = errPipe[0];
    ::fcntl(mOutFd, F_SETFL, ::fcntl(mOutFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(mErrFd, F_SETFL, ::fcntl(mErrFd, F_GETFL) | O_NONBLOCK);
    return true;
}

void WorkerProcess::pump(const std::vector<WorkerProcess*>& workers, int timeoutMs) {
    std::vector<pollfd> fds;
    std::vector<std::pair<WorkerProcess*, bool>> owners;  // (worker, stdout?)
    for (WorkerProcess* w : workers) {
        if (w->mOutFd >= 0) {
            fds.push_back({w->mOutFd, POLLIN, 0});
            owners.emplace_back(w, true);
        }
        if (w->mErrFd >= 0) {
            fds.push_back({w->mErrFd, POLLIN, 0});
            owners.emplace_back(w, false);
        }
    }
    // Without an open pipe there is nothing to poll; the sleep keeps a caller's loop from
    // spinning.
    if (fds.empty()) {
        if (timeoutMs > 0) ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return;
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
        // POLLHUP can come with output still unread, so drain runs for it too, fetching the rest
        // and closing the descriptor.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        WorkerProcess* w = owners[i].first;
        if (owners[i].second)
            drain(w->mOutFd, w->out);
        else
            drain(w->mErrFd, w->err);
    }
}

bool WorkerProcess::finished(int& exitStatus) {
    if (mPid <= 0) return false;
    if (mOutFd >= 0 || mErrFd >= 0) return false;
    // This waitpid blocks until the process ends. It runs once, as a second one would find no
    // child; later calls return the stored status.
    if (!mReaped) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(static_cast<pid_t>(mPid), &status, 0);
        } while (r < 0 && errno == EINTR);
        mReaped = true;
        // Exit code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    exitStatus = mStatus;
    return true;
}

void WorkerProcess::interrupt() {
    if (mPid > 0 && !mReaped) ::kill(static_cast<pid_t>(mPid), SIGINT);
}

std::string currentExecutable() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
}

std::string absolutePath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

bool stderrIsTerminal() {
    if (!isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

int terminalColumns() {
    winsize ws{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

int takeStopRequest() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec zero{0, 0};
    // The zero timeout makes this a poll that takes one pending signal per call. 130 is 128 +
    // SIGINT (2), 143 is 128 + SIGTERM (15).
    const int sig = sigtimedwait(&set, nullptr, &zero);
    return sig == SIGINT ? 130 : sig == SIGTERM ? 143 : 0;
}

void writeStderr(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void endWithParent() {
    const char* parent = std::getenv(kParentVariable);
    if (!parent || !*parent) return;
    // The number is read before unsetenv, which may invalidate the string. Removing the variable
    // keeps programs started by the worker from taking themselves for workers of the tool.
    const long parentPid = std::strtol(parent, nullptr, 10);
    ::unsetenv(kParentVariable);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The tool may have ended between the spawn and the prctl: then the worker was handed to
    // another parent and no signal will come.
    if (static_cast<long>(::getppid()) != parentPid) ::_exit(137);
}

}  // namespace zfota
