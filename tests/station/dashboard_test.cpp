// The dashboard of `zorvel-fota serve`: who may start what (the token, JSON POSTs, images only
// from the folder), and the page itself in a real headless Chromium running a tray of four
// simulated headsets, one faulty, from the start button to the history table.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "serve_process.h"
#include "station_fixture.h"

using namespace stationtest;

namespace {

// Fixture that gives each test its own temporary folder for the images, the history database and
// the server's stderr. A test puts its images in place, writes a tray file, calls serve() and then
// talks HTTP to the URL it gets back.
class Dashboard : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so the paths
        // below are never used half set.
        if (!toolBuilt()) GTEST_SKIP() << "zorvel-fota is not built at " << toolPath();
        // Two tests start the server without --token, expect it to accept a start without one, and
        // count history rows from zero. Values from the caller's environment would upset both.
        setenv("XDG_DATA_HOME", (dir.path() + "/xdg").c_str(), 1);
        unsetenv("ZORVEL_FOTA_HISTORY");
        unsetenv("ZORVEL_FOTA_TOKEN");
        images = dir.path() + "/images";
        ::mkdir(images.c_str(), 0755);
        db = dir.path() + "/history.db";
    }
    // Starts the dashboard; its base URL ("http://127.0.0.1:PORT").
    std::string serve(std::vector<std::string> extra) {
        // Port 0 lets the system pick a free port, so a port already in use cannot break the test.
        // The real port is known only from the line the server prints.
        std::vector<std::string> argv = {toolPath(), "serve", "--listen",  "127.0.0.1:0",
                                         "--images", images,  "--history", db};
        argv.insert(argv.end(), extra.begin(), extra.end());
        errFile = dir.path() + "/serve.err";
        // Failures come back as an empty string. Callers assert on it and print errFile, which is
        // set before the start so that it can be read even then.
        if (!server.start(argv, errFile)) return {};
        const std::string first = server.line(20);
        const size_t at = first.find("http://");
        if (at == std::string::npos) return {};
        std::string url = first.substr(at, first.find(' ', at) - at);
        // httplib::Client takes scheme, host and port without a path, and the browser test appends
        // its own "/".
        if (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    }

    // Members are built in this order and destroyed in reverse: dir exists before tray takes it,
    // and it outlives the server that works on its files.
    TempDir dir;
    Tray tray{dir};
    BackgroundProcess server;
    std::string images;
    std::string db;
    std::string errFile;
};

TEST_F(Dashboard, OnlyAJsonPostWithTheTokenStartsAndOnlyImagesOfTheFolder) {
    const std::string token = "tok-4f1c9a";
    dir.file("images/fw.bin", firmwareImage(4096));
    dir.file("outside.bin", firmwareImage(4096));
    // The link has a plain name inside the folder, so a check of the name alone would let it
    // through; only following it shows that it leads outside. Its case therefore expects another
    // message than the "../outside.bin" case.
    ASSERT_EQ(::symlink((dir.path() + "/outside.bin").c_str(), (images + "/escape.bin").c_str()),
              0);
    const std::string trayFile = tray.write(1);
    const std::string base = serve({"--token", token, "--sim-tray", trayFile});
    ASSERT_FALSE(base.empty()) << readFile(errFile);
    httplib::Client http(base);

    struct Case {
        const char* what;
        std::string body;
        std::string contentType;
        httplib::Headers headers;
        int status;
        const char* says;
    };
    const httplib::Headers withToken = {{"X-Zorvel-Token", token}};
    // Each case is wrong in one respect and right in the others, so the status and message show
    // which check refused it. The wrong token differs only in its last character, and the foreign
    // Origin comes with the right token, which must not be enough.
    const std::vector<Case> cases = {
        {"no token", R"({"image":"fw.bin"})", "application/json", {}, 403, "needs its token"},
        {"wrong token",
         R"({"image":"fw.bin"})",
         "application/json",
         {{"X-Zorvel-Token", "tok-4f1c9b"}},
         403,
         "token is wrong"},
        {"a form post", "image=fw.bin", "application/x-www-form-urlencoded", withToken, 415,
         "JSON POST"},
        {"another site's page",
         R"({"image":"fw.bin"})",
         "application/json",
         {{"X-Zorvel-Token", token}, {"Origin", "http://evil.example"}},
         403,
         "another site"},
        {"a parent path", R"({"image":"../outside.bin"})", "application/json", withToken, 400,
         "not a file name of the images folder"},
        {"an absolute path", R"({"image":"/etc/passwd"})", "application/json", withToken, 400,
         "not a file name of the images folder"},
        {"a link out of the folder", R"({"image":"escape.bin"})", "application/json", withToken,
         400, "not a file inside the images folder"},
        {"a partner image outside", R"({"image":"fw.bin","partner_image":".."})",
         "application/json", withToken, 400, "partner"},
        {"a device not attached", R"({"image":"fw.bin","devices":["sim:headset"]})",
         "application/json", withToken, 400, "not one of the station's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = http.Post("/api/start", c.headers, c.body, c.contentType.c_str());
        // The result is empty when no answer came and must not be dereferenced then, so this check
        // ends the test.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        // With exceptions off, a body that is not JSON becomes a discarded value. is_object() is
        // false for it, and the test fails with the body printed instead of throwing.
        const auto j = nlohmann::json::parse(r->body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r->body;
        EXPECT_NE(j.value("error", "").find(c.says), std::string::npos) << r->body;
    }
    // A GET changes nothing.
    const auto get = http.Get("/api/start");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    // The page offers only the folder's own files; nothing was started.
    const auto state = http.Get("/api/state");
    ASSERT_TRUE(state);
    const auto s = nlohmann::json::parse(state->body);
    // escape.bin lies in the folder too, but its target does not, so the list holds one name.
    EXPECT_EQ(s["images"], nlohmann::json::array({"fw.bin"}));
    EXPECT_TRUE(s["token_required"].get<bool>());
    EXPECT_EQ(s["runs_finished"], 0);
    // The server is stopped before its stderr is read, so the search for the token also covers
    // what it writes while ending.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(readFile(errFile).find(token), std::string::npos) << readFile(errFile);

    // Another address than the loopback needs a token before anything listens.
    const RunResult open = runTool({"serve", "--listen", "0.0.0.0:0", "--images", images}, 20);
    EXPECT_EQ(open.exitCode, 2);
    EXPECT_NE(open.err.find("not the loopback address, needs a token"), std::string::npos)
        << open.err;
}

// --- the page in a real browser, driven through chromedriver's WebDriver API ---

std::string base64Decode(const std::string& in) {
    // A character's position here is its six-bit value: 'A' is 0, 'a' is 26, '0' is 52 and '/' is
    // 63.
    static const std::string abc =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : in) {
        const size_t v = abc.find(c);
        // Padding and line breaks are not in the alphabet and carry no bits.
        if (v == std::string::npos) continue;
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Each character adds six bits, and a byte leaves as soon as eight are waiting. "iVBO" has
        // the values 34, 21, 1 and 14 and gives 0x89, 'P', 'N'; the waiting bits go 6, 12 to 4, 10
        // to 2, 8 to 0. Bits already written move up and out of value, which is harmless because
        // the mask takes only the low eight.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// One headless Chromium session. start() must succeed before the other calls, since they use the
// HTTP client and the session id it sets up.
class Browser {
  public:
    static bool installed() {
        return ::access("/usr/bin/chromium", X_OK) == 0 &&
               ::access("/usr/bin/chromedriver", X_OK) == 0;
    }
    bool start(const TempDir& dir, std::string& why) {
        // The port is chosen here rather than by chromedriver, so the client below knows where to
        // connect.
        const int port = freeLoopbackPort();
        if (!mDriver.start({"/usr/bin/chromedriver", "--port=" + std::to_string(port)},
                           dir.path() + "/chromedriver.err")) {
            why = "cannot start chromedriver";
            return false;
        }
        mHttp = std::make_unique<httplib::Client>("127.0.0.1", port);
        // Creating a session waits for Chromium to come up, which can take far longer than an
        // ordinary request.
        mHttp->set_read_timeout(60, 0);
        // Polls for about ten seconds. If the driver never gets ready the loop just ends, and the
        // session request below reports the failure through why.
        for (int i = 0; i < 100; ++i) {
            const auto r = mHttp->Get("/status");
            if (r && r->status == 200 &&
                nlohmann::json::parse(r->body, nullptr, false)
                    .value("/value/ready"_json_pointer, false))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // A braced list of plain strings becomes a JSON array, which push_back can extend. The
        // profile lies in the test's folder, so no state is shared with the user's browser.
        nlohmann::json args = {"--headless",
                               "--disable-gpu",
                               "--disable-quic",
                               "--no-first-run",
                               "--disable-background-networking",
                               "--disable-component-update",
                               "--disable-sync",
                               "--disable-dev-shm-usage",
                               "--window-size=1180,820",
                               "--user-data-dir=" + dir.path() + "/chromium-profile"};
        if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium's sandbox refuses root
        // Here the braces make objects, as each inner pair starts with a string key. The binary is
        // named so that the browser run is the one installed() looked for.
        const nlohmann::json caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"browserName", "chrome"},
                {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}};
        const auto r = mHttp->Post("/session", caps.dump(), "application/json");
        if (!r || r->status != 200) {
            why = "no browser session: " + (r ? r->body : std::string("no answer"));
            return false;
        }
        mSession = nlohmann::json::parse(r->body)["value"]["sessionId"];
        return true;
    }
    // The session is deleted while the driver still runs, so that it can close Chromium. An empty
    // mSession means start() did not finish, and then mHttp may be null.
    ~Browser() {
        if (!mSession.empty()) mHttp->Delete("/session/" + mSession);
        mDriver.stop(SIGTERM);
    }
    // WebDriver wraps its results in a "value" member, which is unwrapped here. No answer gives
    // null, so callers check the type before they use the result.
    nlohmann::json command(const std::string& path, const nlohmann::json& body) {
        const auto r = mHttp->Post("/session/" + mSession + path, body.dump(), "application/json");
        if (!r) return nullptr;
        return nlohmann::json::parse(r->body, nullptr, false).value("value", nlohmann::json());
    }
    void open(const std::string& url) { command("/url", {{"url", url}}); }
    // WebDriver runs js as the body of a function, so a script has to say "return" to hand
    // anything back.
    nlohmann::json script(const std::string& js) {
        return command("/execute/sync", {{"script", js}, {"args", nlohmann::json::array()}});
    }
    bool click(const std::string& css) {
        const auto e = command("/element", {{"using", "css selector"}, {"value", css}});
        if (!e.is_object() || e.empty()) return false;
        // WebDriver returns an element as an object with a single member whose key is a fixed
        // constant; its value is the id.
        const std::string id = e.begin().value();
        return !command("/element/" + id + "/click", nlohmann::json::object()).is_discarded();
    }
    // The screenshot is a GET, so it cannot go through command(), which posts. The picture comes
    // as base64 text.
    std::string screenshotPng() {
        const auto r = mHttp->Get("/session/" + mSession + "/screenshot");
        if (!r) return {};
        return base64Decode(nlohmann::json::parse(r->body, nullptr, false).value("value", ""));
    }

  private:
    BackgroundProcess mDriver;
    std::unique_ptr<httplib::Client> mHttp;
    std::string mSession;
};

TEST_F(Dashboard, TheBrowserRunsATrayOfFourWithOneFaultyToTheHistoryTable) {
    // Where the station tools are required, a missing browser is a failure; elsewhere the test is
    // skipped.
    if (!Browser::installed() && requireStationTools())
        FAIL() << "ZORVEL_REQUIRE_STATION_TOOLS is set, and chromium or chromedriver is missing";
    if (!Browser::installed())
        GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/setup.sh "
                        "installs them)";
    dir.file("images/headset-2.0.0.bin", firmwareImage(128 * 1024, 4));
    const std::string trayFile = tray.write(4, {{3, "cancel_after=4"}});
    const std::string base = serve({"--sim-tray", trayFile});
    ASSERT_FALSE(base.empty()) << readFile(errFile);
    // A local is destroyed before the fixture's members, so the browser is gone before the server
    // ends.
    Browser browser;
    std::string why;
    ASSERT_TRUE(browser.start(dir, why)) << why;
    browser.open(base + "/");

    // One object per device row. busy is the state of the one start button, repeated in each row,
    // and result stays '' until the device has finished.
    const std::string readDevices =
        "return Array.from(document.querySelectorAll('#devices tr.device')).map(r => ({"
        "serial: r.dataset.serial, percent: Number(r.dataset.percent), version: "
        "r.children[2].textContent, result: r.querySelector('.result').dataset.result || '', "
        "text: r.querySelector('.result').textContent, width: "
        "r.querySelector('.bar > div').style.width, busy: "
        "document.getElementById('start-all').disabled}));";
    // Polls every 100 ms until done accepts the value. ADD_FAILURE is used because FAIL returns
    // nothing and this lambda returns a value. The test goes on after a timeout, so callers must
    // check what they get before indexing it.
    const auto waitFor = [&](const std::function<bool(const nlohmann::json&)>& done,
                             const std::string& js, int seconds) {
        nlohmann::json last;
        for (int i = 0; i < seconds * 10; ++i) {
            last = browser.script(js);
            if (done(last)) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the page did not get there: " << last.dump();
        return last;
    };
    // The four devices with their versions, and the page ready to start.
    waitFor(
        [](const nlohmann::json& d) {
            if (!d.is_array() || d.size() != 4) return false;
            for (const auto& x : d)
                if (x["version"] != "1.0.0" || x["busy"].get<bool>()) return false;
            return true;
        },
        readDevices, 30);
    ASSERT_TRUE(browser.click("#start-all"));

    // The bars move: each healthy device is seen part-way, at more than one width.
    std::map<std::string, std::set<int>> seen;
    nlohmann::json devices;
    for (int i = 0; i < 1200; ++i) {
        devices = browser.script(readDevices);
        // Finished needs four rows, each with a result; a failed device counts as well. If the
        // script gave null, the loop below has nothing to visit and the next round tries again.
        bool finished = devices.is_array() && devices.size() == 4;
        for (const auto& d : devices) {
            const int p = d.value("percent", -1);
            if (p > 0 && p < 100) seen[d["serial"]].insert(p);
            finished = finished && !d["result"].get<std::string>().empty();
        }
        if (finished) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(devices.is_array());
    ASSERT_EQ(devices.size(), 4u);
    // Every healthy device was seen part-way, and a bar at more than one width.
    size_t moving = 0;
    // A device seen at 20 and 60 adds one, a device seen only at 50 adds none. One such device is
    // enough, as polling may catch a fast one just once.
    for (const auto& [serial, widths] : seen) moving += widths.size() >= 2;
    EXPECT_GE(moving, 1u);
    // Device 3 is left out, since it may cancel before a poll sees it part-way.
    for (int i : {1, 2, 4}) EXPECT_EQ(seen.count(Tray::serial(i)), 1u) << Tray::serial(i);
    for (const auto& d : devices) {
        const bool faulty = d["serial"] == Tray::serial(3);
        EXPECT_EQ(d["result"], faulty ? "failed" : "ok") << d.dump();
        if (faulty)
            EXPECT_NE(d["text"].get<std::string>().find("DEVICE_CANCELLED"), std::string::npos)
                << d.dump();
        else
            EXPECT_EQ(d["width"], "100%") << d.dump();
    }

    // The history table holds the four runs, and the filter narrows it.
    const std::string readHistory =
        "return Array.from(document.querySelectorAll('#history tr.run')).map(r => "
        "[r.dataset.serial, r.children[6].textContent]);";
    const auto rows = waitFor([](const nlohmann::json& r) { return r.is_array() && r.size() == 4; },
                              readHistory, 20);
    std::set<std::string> serials;
    for (const auto& r : rows) {
        serials.insert(r[0].get<std::string>());
        // rfind with position 0 tests for a prefix, so the cell may hold more text after the
        // verdict.
        EXPECT_EQ(r[1].get<std::string>().rfind(r[0] == Tray::serial(3) ? "failed" : "ok", 0), 0u)
            << r.dump();
    }
    EXPECT_EQ(serials.size(), 4u);

    // The picture goes to the build folder and so outlives the temporary one. The folder may exist
    // already, hence no check of mkdir.
    const std::string artifacts = std::string(ZORVEL_BINARY_DIR) + "/test-artifacts";
    ::mkdir(artifacts.c_str(), 0755);
    const std::string png = browser.screenshotPng();
    EXPECT_EQ(png.rfind("\x89PNG", 0), 0u);
    std::ofstream(artifacts + "/dashboard.png", std::ios::binary) << png;

    browser.script(
        "document.getElementById('f-verdict').value = 'failed'; "
        "document.getElementById('f-apply').click(); return true;");
    // The table may still show all four rows just after the click, so the single row is waited
    // for.
    const auto failed = waitFor(
        [](const nlohmann::json& r) { return r.is_array() && r.size() == 1; }, readHistory, 10);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0][0], Tray::serial(3));
}

// Closing the page mid-update changes nothing: the update is the server's, not the page's.
TEST_F(Dashboard, AnUpdateOutlivesThePageThatStartedIt) {
    dir.file("images/fw.bin", firmwareImage(32 * 1024, 6));
    const std::string trayFile = tray.write(2);
    const std::string base = serve({"--sim-tray", trayFile});
    ASSERT_FALSE(base.empty()) << readFile(errFile);
    httplib::Client http(base);
    // A start is accepted only when the station is not busy, so the test first waits for that.
    for (int i = 0; i < 100; ++i) {
        const auto s = http.Get("/api/state");
        if (s && !nlohmann::json::parse(s->body)["busy"].get<bool>()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Without a token, a request for another host name (a rebound name of another site) is
    // refused.
    const auto rebound = http.Post("/api/start", {{"Host", "evil.example:8080"}},
                                   R"({"image":"fw.bin"})", "application/json");
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    EXPECT_NE(rebound->body.find("open the dashboard by its address"), std::string::npos);
    const auto r = http.Post("/api/start", R"({"image":"fw.bin"})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    {
        // A page that follows the update for a few pictures, then goes away mid-update.
        httplib::Client page(base);
        int events = 0;
        // Returning false makes httplib drop the connection: calls one and two return true, the
        // third returns false, and events stays at 3.
        page.Get("/api/events", [&](const char*, size_t) { return ++events < 3; });
        EXPECT_EQ(events, 3);
        EXPECT_TRUE(nlohmann::json::parse(http.Get("/api/state")->body)["updating"].get<bool>());
    }
    nlohmann::json s;
    for (int i = 0; i < 600; ++i) {
        s = nlohmann::json::parse(http.Get("/api/state")->body);
        // A run is a whole tray: two devices make one finished run here, but two history rows
        // below.
        if (s["runs_finished"] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(s["runs_finished"], 1) << s.dump();
    for (const auto& d : s["devices"]) EXPECT_EQ(d["result"], "ok") << d.dump();
    const auto h = nlohmann::json::parse(http.Get("/api/history")->body);
    EXPECT_EQ(h["rows"].size(), 2u) << h.dump();
    const auto bad = http.Get("/api/history?since=tomorrow");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

}  // namespace
