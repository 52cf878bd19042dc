#pragma once
// A PostgreSQL server of the test's own, in a temporary folder, on a free loopback port: the
// Debian server binaries run as an unprivileged user when the test runs as root. Stopped (and its
// files removed) when the object goes.

#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "station_fixture.h"
#include "tools/tool_process.h"

namespace stationtest {

class PostgresServer {
  public:
    static constexpr const char* kPassword = "line-secret-7";

    // The folder of initdb and pg_ctl, or empty when the server is not installed.
    static std::string binaries() {
        glob_t g{};
        std::string dir;
        if (::glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
            dir = g.gl_pathv[g.gl_pathc - 1];
            dir.erase(dir.rfind('/'));
        }
        ::globfree(&g);
        return dir;
    }

    // Creates and starts the server; false with the reason.
    bool start(std::string& why) {
        mBin = binaries();
        if (mBin.empty()) {
            why = "no PostgreSQL server binaries";
            return false;
        }
        mRoot = mTemp.path() + "/pg";
        ::mkdir(mRoot.c_str(), 0700);
        if (::geteuid() == 0) {
            // The server refuses to run as root: the user nobody owns its files.
            const passwd* pw = ::getpwnam("nobody");
            if (!pw) {
                why = "no user 'nobody' to run the server as";
                return false;
            }
            mUid = pw->pw_uid;
            mGid = pw->pw_gid;
            ::chmod(mTemp.path().c_str(), 0711);
            if (::chown(mRoot.c_str(), mUid, mGid) != 0) {
                why = "cannot hand the server's folder to nobody";
                return false;
            }
        }
        std::ofstream(mRoot + "/pw") << kPassword << "\n";
        if (mUid >= 0 && ::chown((mRoot + "/pw").c_str(), mUid, mGid) != 0) return false;
        mPort = freeLoopbackPort();
        if (run({mBin + "/initdb", "-D", mRoot + "/data", "-U", "zorvel", "--auth=scram-sha-256",
                 "--pwfile=" + mRoot + "/pw", "-E", "UTF8", "--no-sync", "--no-instructions"}) !=
            0) {
            why = "initdb failed: " + log();
            return false;
        }
        if (!resume()) {
            why = "the server did not start: " + log();
            return false;
        }
        return true;
    }
    // Stops the server (fast: open sessions end); resume() starts it again on the same port.
    bool stop() {
        return run({mBin + "/pg_ctl", "-D", mRoot + "/data", "-m", "fast", "-w", "-s", "stop"}) ==
               0;
    }
    bool resume() {
        return run({mBin + "/pg_ctl", "-D", mRoot + "/data", "-l", mRoot + "/log", "-w", "-s", "-o",
                    "-p " + std::to_string(mPort) + " -k " + mRoot +
                        " -c listen_addresses=127.0.0.1 -c fsync=off",
                    "start"}) == 0;
    }
    ~PostgresServer() {
        if (!mBin.empty() && ::access((mRoot + "/data/postmaster.pid").c_str(), F_OK) == 0) stop();
    }

    std::string url(const std::string& password = kPassword,
                    const std::string& db = "postgres") const {
        return "postgresql://zorvel" + (password.empty() ? "" : ":" + password) +
               "@127.0.0.1:" + std::to_string(mPort) + "/" + db;
    }
    int port() const { return mPort; }
    std::string log() const {
        std::string text;
        for (const char* name : {"/out", "/log"}) {
            std::ifstream in(mRoot + name);
            text += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    }

    // One statement's single value (or the error text, prefixed "error: ").
    std::string value(const std::string& sql, const std::string& db = "postgres") const {
        PGconn* c = PQconnectdb(url(kPassword, db).c_str());
        std::string out;
        if (PQstatus(c) != CONNECTION_OK) {
            out = std::string("error: ") + PQerrorMessage(c);
        } else {
            PGresult* r = PQexec(c, sql.c_str());
            const ExecStatusType s = PQresultStatus(r);
            if (s == PGRES_TUPLES_OK && PQntuples(r) > 0)
                out = PQgetvalue(r, 0, 0);
            else if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
                out = std::string("error: ") + PQresultErrorMessage(r);
            PQclear(r);
        }
        PQfinish(c);
        return out;
    }

  private:
    // Runs a server program as the server's user; its exit status.
    int run(const std::vector<std::string>& argv) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (mUid >= 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(mGid) != 0 || ::setuid(mUid) != 0)
                    _exit(126);
            }
            ::setenv("LC_ALL", "C", 1);
            ::unsetenv("PGPASSWORD");
            // Nothing of the test's own descriptors stays with the server once it runs alone.
            const int devNull = ::open("/dev/null", O_RDWR);
            const int out = ::open((mRoot + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            ::dup2(devNull, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    tooltest::TempDir mTemp;
    std::string mBin;
    std::string mRoot;
    int mPort = 0;
    int mUid = -1;
    int mGid = -1;
};

}  // namespace stationtest
