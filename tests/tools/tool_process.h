/*
 * Forks and execs the tool with both outputs on pipes, gathers them in one poll loop until they
 * end or the time limit passes, and reports the end as a shell would. A caller can pass the
 * collected stdout to jsonLines, which gives each non-empty line to parseJsonLine and gets back
 * flat objects whose members are sorted by value type. TempDir and firmwareImage make the input
 * files for such runs. The functions share no state between calls, so an onLine callback may
 * itself call runTool; the outer call reads nothing from its pipes until that callback returns.
 */
#pragma once
// Runs the built zorvel-fota as a subprocess, as a user or a script would, and reads its JSON
// lines. Header-only: tests/tools holds only *_test.cpp sources for the test program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tooltest {

// ZORVEL_FOTA_TOOL runs another build of the tool (to show that a test fails on an older one).
inline std::string toolPath() {
    if (const char* other = std::getenv("ZORVEL_FOTA_TOOL")) return other;
    return std::string(ZORVEL_BINARY_DIR) + "/tools/zorvel-fota/zorvel-fota";
}
inline bool toolBuilt() { return ::access(toolPath().c_str(), X_OK) == 0; }

struct RunResult {
    // Keeps -1 when the pipes cannot be made. Otherwise it holds the tool's own status, or 128
    // plus the number of the signal that ended it.
    int exitCode = -1;
    std::string out;
    std::string err;
    bool killed = false;  // still running at the limit
};

// Runs the tool with args; stdin is /dev/null (not a terminal). onLine sees every stdout line as
// it arrives and returns true to send stopSignal (SIGINT) to the tool (once). With stdoutFile,
// standard output goes to that file (/dev/full) instead of being captured.
inline RunResult runTool(const std::vector<std::string>& args, int limitSeconds = 120,
                         const std::function<bool(const std::string&)>& onLine = {},
                         const std::string& stdoutFile = "", int stopSignal = SIGINT) {
    int outPipe[2], errPipe[2];
    RunResult r;
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        // Descriptor 1 moves from the pipe to the file. The child still holds the pipe's original
        // write end, so the parent sees that pipe end when the tool exits, with out left empty.
        if (!stdoutFile.empty()) dup2(::open(stdoutFile.c_str(), O_WRONLY), 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        std::vector<char*> argv;
        const std::string path = toolPath();
        argv.push_back(const_cast<char*>(path.c_str()));
        // argv only borrows the characters of path and args, which both outlive the execv call.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; 127 is the shell's code for a command that cannot be run.
        // _exit skips the exit handlers and stdio buffers that fork copied from the test program.
        _exit(127);
    }
    // The parent must drop its write ends, or read would never report the end of the output and
    // each run would last until the limit.
    close(outPipe[1]);
    close(errPipe[1]);
    // One deadline covers the whole run; output that keeps arriving does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    bool signalled = false;
    size_t scanned = 0;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Counts the pipes that have not ended yet. The loop ends when both have, not when the process
    // exits.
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
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // again and the limit applied.
        if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe closed with nothing left to read may show POLLHUP alone, so that has to lead
            // to a read as well; the read then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, and the clean-up after the loop does not close
                // this one a second time.
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
        // Only complete lines are handed over; a last line without a newline stays in out but
        // never reaches onLine. Once the signal is sent no more lines are shown, though output is
        // still collected.
        if (onLine && !signalled) {
            size_t nl;
            while (!signalled && (nl = r.out.find('\n', scanned)) != std::string::npos) {
                if (onLine(r.out.substr(scanned, nl - scanned))) {
                    kill(pid, stopSignal);
                    signalled = true;
                }
                // With out at "{}\n{" the newline is at 2, so scanned becomes 3 and the lone brace
                // waits for the rest of its line.
                scanned = nl + 1;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool that exits with 3 gives 3; one ended by SIGKILL (9) gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// One flat JSON object: strings, numbers, booleans and null, as the tool writes them.
struct JsonObject {
    // A key is filed under the type its value had, so asking for a number that was written as a
    // string finds nothing.
    std::map<std::string, std::string> strings;
    std::map<std::string, double> numbers;
    std::map<std::string, bool> bools;
    std::vector<std::string> nulls;

    std::string str(const std::string& k) const {
        auto it = strings.find(k);
        return it == strings.end() ? std::string() : it->second;
    }
    std::optional<double> num(const std::string& k) const {
        auto it = numbers.find(k);
        if (it == numbers.end()) return std::nullopt;
        return it->second;
    }
    // False for an absent key and for one of another type too; has tells those apart from a real
    // false.
    bool flag(const std::string& k) const {
        auto it = bools.find(k);
        return it != bools.end() && it->second;
    }
    bool has(const std::string& k) const {
        return strings.count(k) || numbers.count(k) || bools.count(k) ||
               std::find(nulls.begin(), nulls.end(), k) != nulls.end();
    }
};

// Parses one line; nullopt when it is not exactly one flat JSON object.
inline std::optional<JsonObject> parseJsonLine(const std::string& line) {
    JsonObject o;
    size_t i = 0;
    auto ws = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    // Expects i on the opening quote and leaves it just past the closing one. The decoded text is
    // appended to out.
    auto readString = [&](std::string& out) -> bool {
        if (i >= line.size() || line[i] != '"') return false;
        ++i;
        while (i < line.size() && line[i] != '"') {
            const char c = line[i++];
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= line.size()) return false;
            const char e = line[i++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (i + 4 > line.size()) return false;
                    const unsigned cp = std::stoul(line.substr(i, 4), nullptr, 16);
                    i += 4;
                    if (cp < 0x80)
                        out += static_cast<char>(cp);
                    else
                        out += '?';
                    break;
                }
                default:
                    return false;
            }
        }
        if (i >= line.size()) return false;
        ++i;
        return true;
    };
    ws();
    if (i >= line.size() || line[i++] != '{') return std::nullopt;
    ws();
    if (i < line.size() && line[i] == '}') return o;
    for (;;) {
        ws();
        std::string key;
        if (!readString(key)) return std::nullopt;
        ws();
        if (i >= line.size() || line[i++] != ':') return std::nullopt;
        ws();
        if (i < line.size() && line[i] == '"') {
            std::string v;
            if (!readString(v)) return std::nullopt;
            // A key repeated with the same type keeps its last value.
            o.strings[key] = v;
        } else if (line.compare(i, 4, "true") == 0) {
            o.bools[key] = true;
            i += 4;
        } else if (line.compare(i, 5, "false") == 0) {
            o.bools[key] = false;
            i += 5;
        } else if (line.compare(i, 4, "null") == 0) {
            o.nulls.push_back(key);
            i += 4;
        } else {
            const char* start = line.c_str() + i;
            char* end = nullptr;
            const double v = std::strtod(start, &end);
            // Nothing consumed means no number here, which is also how nested objects and arrays
            // are refused.
            if (end == start) return std::nullopt;
            o.numbers[key] = v;
            i += static_cast<size_t>(end - start);
        }
        ws();
        if (i >= line.size()) return std::nullopt;
        if (line[i] == ',') {
            ++i;
            continue;
        }
        if (line[i] == '}') {
            ++i;
            break;
        }
        return std::nullopt;
    }
    ws();
    if (i != line.size()) return std::nullopt;
    return o;
}

// Every stdout line as JSON; a line that does not parse is returned as an object with the key
// "unparsed" so the test fails naming it.
inline std::vector<JsonObject> jsonLines(const std::string& out) {
    std::vector<JsonObject> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto o = parseJsonLine(line);
        if (!o) {
            JsonObject bad;
            bad.strings["unparsed"] = line;
            lines.push_back(bad);
        } else {
            lines.push_back(*o);
        }
    }
    return lines;
}

// A scratch directory removed with its files when the test ends.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/zorvel-fota-test-XXXXXX";
        // mkdtemp writes the final name into tmpl itself, hence a writable array. If it fails, the
        // shared /tmp is used, and the destructor must leave that alone.
        mPath = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TempDir() {
        if (mPath != "/tmp") (void)!std::system(("rm -rf '" + mPath + "'").c_str());
    }
    const std::string& path() const { return mPath; }
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string p = mPath + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the caller gets the path.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p;
    }

  private:
    std::string mPath;
};

// An image of n bytes with no all-0xFF chunk, so every chunk of it is programmed.
inline std::vector<uint8_t> firmwareImage(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    // The same seed gives the same bytes on every run, and a shorter image is a prefix of a longer
    // one.
    uint32_t x = 0x9E3779B9u * seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>((x >> 24) & 0x7F);  // never 0xFF
    }
    return v;
}

}  // namespace tooltest
