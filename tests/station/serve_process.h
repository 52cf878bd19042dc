#pragma once
// A program the station tests leave running (the dashboard, the browser's driver): started with
// its standard output on a pipe and its standard error in a file, stopped by its own process id.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace stationtest {

class BackgroundProcess {
  public:
    BackgroundProcess() = default;
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess() { stop(SIGKILL); }

    bool start(const std::vector<std::string>& argv, const std::string& errFile) {
        int out[2];
        if (::pipe(out) != 0) return false;
        mPid = ::fork();
        if (mPid == 0) {
            const int devNull = ::open("/dev/null", O_RDONLY);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(devNull, 0);
            ::dup2(out[1], 1);
            ::dup2(err, 2);
            ::close(out[0]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            _exit(127);
        }
        ::close(out[1]);
        mOut = out[0];
        return mPid > 0;
    }

    // The next line of its standard output, waiting at most seconds; empty at the end.
    std::string line(int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const size_t nl = mBuffer.find('\n');
            if (nl != std::string::npos) {
                std::string l = mBuffer.substr(0, nl);
                mBuffer.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || mOut < 0) return {};
            pollfd p{mOut, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[1024];
            const ssize_t n = ::read(mOut, buf, sizeof buf);
            if (n <= 0) {
                ::close(mOut);
                mOut = -1;
                continue;
            }
            mBuffer.append(buf, static_cast<size_t>(n));
        }
    }

    // Sends sig and waits for the end; the exit status (128 + signal).
    int stop(int sig = SIGINT) {
        if (mPid <= 0) return mStatus;
        ::kill(mPid, sig);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
        if (mOut >= 0) ::close(mOut);
        mOut = -1;
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return mStatus;
    }

  private:
    pid_t mPid = -1;
    int mOut = -1;
    int mStatus = -1;
    std::string mBuffer;
};

}  // namespace stationtest
