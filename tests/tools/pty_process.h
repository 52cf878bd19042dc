/*
 * Forks the tool with a pseudo-terminal as its standard error and a pipe as its standard output,
 * then gathers both in one poll loop until they close or the time limit passes. runToolOnTerminal
 * returns the terminal's raw bytes in err of the same RunResult that runTool fills.
 * terminalSegments cuts such raw text into the pieces a user would have seen, so a test can check
 * single redraws of a progress bar.
 */
#pragma once
// Runs the built zorvel-fota with standard error on a pseudo-terminal of a given width (standard
// output on a pipe), as a user at a terminal sees it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tool_process.h"

namespace tooltest {

inline RunResult runToolOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                                   int limitSeconds = 120) {
    RunResult r;
    int outPipe[2];
    if (pipe(outPipe) != 0) return r;
    int master = -1;
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = columns;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        // forkpty has put descriptors 0, 1 and 2 of the child on the terminal; 1 and 0 are moved
        // away here, which leaves standard error as the one the tool sees as a terminal.
        dup2(outPipe[1], 1);
        close(outPipe[0]);
        const int devNull = ::open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        setenv("TERM", "xterm", 1);
        std::vector<char*> argv;
        const std::string path = toolPath();
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The child has its own copy of the write end; if this one stayed open, the read below would
    // not see end of file.
    close(outPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {  // the terminal side reads EIO once the tool has exited
                close(fds[i].fd);
                // poll ignores a negative descriptor, so the loop goes on with the other side
                // alone.
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL at the limit gives
    // 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// What a terminal shows of each redraw: the text between carriage returns and newlines, with
// escape sequences taken out.
inline std::vector<std::string> terminalSegments(const std::string& raw) {
    std::vector<std::string> segments;
    std::string cur;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\033' && i + 1 < raw.size() && raw[i + 1] == '[') {
            // Steps over ESC and '[', then the parameters; the loop's own ++i passes the final
            // byte. "\r 10%\033[K\r 20%\033[K" yields " 10%" and " 20%".
            i += 2;
            while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~')) ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (!cur.empty()) segments.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!cur.empty()) segments.push_back(cur);
    return segments;
}

}  // namespace tooltest
