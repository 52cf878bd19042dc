// decode: a recorded HID capture (ZORVEL_HID_RECORD / --record) as a readable protocol trace.
// Output reports and input reports are put back together into RACE frames per direction and
// recipient; every frame is printed, those of known commands with their fields by name, the rest
// (and any byte that is not part of a frame) as bytes.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_result.h"
#include "commands.h"
#include "console.h"
#include "json_depth.h"
#include "race/hex_text.h"
#include "race/race_command_names.h"
#include "race/race_wire.h"

namespace zfota {

namespace {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;

using race::parseHex;

// An integer field, or fallback when it is missing or not an integer (a capture may be damaged).
int64_t num(const Json& j, const char* key, int64_t fallback = 0) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return fallback;
    return it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(
                                          it->get<uint64_t>(), static_cast<uint64_t>(INT64_MAX)))
                                    : it->get<int64_t>();
}
// Whole milliseconds of a figure read from the capture, whatever its size (a cast of a huge
// double to an integer is undefined).
std::string wholeMs(double ms) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", ms);
    return text;
}

double real(const Json& j, const char* key, double fallback) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}
std::string str(const Json& j, const char* key, const std::string& fallback = "") {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// sep goes between bytes and not after the last: 05 and 5a give "05 5a" with the default and
// "055a" with an empty one.
std::string hex(const uint8_t* p, size_t n, const char* sep = " ") {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        if (i) s += sep;
        s += b;
    }
    return s;
}
std::string hex(const Bytes& b, const char* sep = " ") { return hex(b.data(), b.size(), sep); }

// width is the least number of digits, filled with zeros: hexNum(28, 4) gives "0x001C". A larger
// value is printed in full and not cut.
std::string hexNum(uint32_t v, int width) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", width, v);
    return b;
}

const char* stateName(uint16_t s) {
    switch (s) {
        case race::kStatePartitionExamined:
            return "partition examined";
        case race::kStateErased:
            return "erased";
        case race::kStateProgramming:
            return "programming";
        case race::kStateImageReady:
            return "image ready";
        case race::kStateCommitted:
            return "committed";
        case 0xFFFF:
            return "none";
        default:
            return "unknown";
    }
}

std::string recipientName(uint8_t r) {
    if (r == race::kRecipientLocal) return "local";
    if (r == race::kRecipientDongle) return "dongle";
    return hexNum(r, 2);
}

// Bounds-checked little-endian reads of a payload.
struct Reader {
    // A reference, so the payload must outlive the Reader. The u8, u16 and u32 reads do not check
    // the range themselves; call has() for the bytes first.
    const Bytes& b;
    bool has(size_t off, size_t n) const { return off + n <= b.size(); }
    uint8_t u8(size_t off) const { return b[off]; }
    uint16_t u16(size_t off) const { return race::le16(b.data() + off); }
    uint32_t u32(size_t off) const { return race::le32(b.data() + off); }
};

// "0-3, 7, 9-12" of the pages whose bit is set, most significant bit first.
std::string pageList(const uint8_t* bitmap, size_t bytes, uint32_t pages, Json& list) {
    // Groups neighbouring set bits into ranges. With 8 pages and the one byte 0xF1, bits 0 to 3
    // and 7 are set: text becomes "0-3, 7" and list becomes ["0-3", 7], a single page being a
    // number and a range a string.
    std::string text;
    list = Json::array();
    uint32_t k = 0;
    while (k < pages && k / 8 < bytes) {
        // Tests the page count and the bitmap size before it reads, so the search for the end of a
        // range can step past the last page without reading beyond the bitmap.
        auto set = [&](uint32_t i) {
            return i < pages && i / 8 < bytes && (bitmap[i / 8] & (0x80 >> (i % 8)));
        };
        if (!set(k)) {
            ++k;
            continue;
        }
        uint32_t end = k;
        while (set(end + 1)) ++end;
        list.push_back(k == end ? Json(k) : Json(std::to_string(k) + "-" + std::to_string(end)));
        if (!text.empty()) text += ", ";
        text += k == end ? std::to_string(k) : std::to_string(k) + "-" + std::to_string(end);
        // Page end + 1 is known to be clear or out of range, but testing it again costs nothing
        // and keeps the loop simple.
        k = end + 1;
    }
    return text.empty() ? "none" : text;
}

struct Summary {
    // Retries are counted here too, so the total is of frames sent and not of distinct requests.
    std::map<std::string, int> commands;  // by name
    int answers = 0;
    int retries = 0;
    int unknownFrames = 0;
    int errors = 0;
    // Counted from the program requests, not from their answers; a chunk that is sent again adds
    // its size again.
    uint64_t bytesProgrammed = 0;
    std::vector<Json> gaps;
};

// The payload's fields of the commands we know; text for people and the same as JSON.
void decodeFields(uint16_t id, bool answer, const Bytes& p, std::string& text, Json& f,
                  Summary& sum) {
    Reader r{p};
    // Offset of the first field. An answer starts with a status byte, so its fields sit one byte
    // further on, and the cases below use at to serve both directions.
    size_t at = 0;
    // Puts one field into the JSON object and the readable text together, so the two outputs hold
    // the same keys in the same order.
    auto add = [&](const std::string& key, Json value, const std::string& shown) {
        f[key] = std::move(value);
        if (!text.empty()) text += ", ";
        text += key + " " + shown;
    };
    if (answer) {
        if (!r.has(0, 1)) return;
        at = 1;  // the status byte, shown apart
    }
    // Reads 8 bytes, the address and then the length; the caller has to check that they are there.
    auto range = [&](size_t off) {
        add("address", r.u32(off), hexNum(r.u32(off), 8));
        add("length", r.u32(off + 4), std::to_string(r.u32(off + 4)));
    };
    // A case returns as soon as the payload is too short for its next part. Fields added before
    // that stay, and if there are none decodeFrame prints the payload as bytes instead.
    switch (id) {
        case race::kIdPageProgram:
            if (!r.has(at, 2)) return;
            add("storage", r.u8(at), std::to_string(r.u8(at)));
            {
                const uint8_t count = r.u8(at + 1);
                Json addrs = Json::array();
                std::string shown;
                // An answer lists bare 4-byte addresses right after the count. In a request the
                // chunks are kChunkWireSize apart, and one byte comes before each address, hence
                // the start at at + 3.
                const size_t step = answer ? 4 : race::kChunkWireSize;
                const size_t first = answer ? at + 2 : at + 3;
                // The count byte comes from the capture, so the payload size limits the loop as
                // well: a count of 5 with room for two addresses lists two.
                for (size_t i = 0; i < count && r.has(first + i * step, 4); ++i) {
                    const uint32_t a = r.u32(first + i * step);
                    addrs.push_back(a);
                    shown += (i ? " " : "") + hexNum(a, 8);
                }
                add("chunks", addrs, shown);
                // Uses the addresses found and not the count byte, so chunks that did not fit in
                // the payload are left out of the sum.
                if (!answer) sum.bytesProgrammed += addrs.size() * race::kChunkDataSize;
            }
            break;
        case race::kIdPartitionErase:
            if (!r.has(at, 9)) return;
            add("storage", r.u8(at), std::to_string(r.u8(at)));
            // The erase commands carry the length before the address, the reverse of range(), so
            // that helper cannot be used here.
            add("length", r.u32(at + 1), std::to_string(r.u32(at + 1)));
            add("address", r.u32(at + 5), hexNum(r.u32(at + 5), 8));
            break;
        case race::kIdDualPartitionErase:
            for (const char* who : {"agent", "partner"}) {
                if (!r.has(at, 9)) return;
                add(std::string(who) + "_storage", r.u8(at), std::to_string(r.u8(at)));
                add(std::string(who) + "_length", r.u32(at + 1), std::to_string(r.u32(at + 1)));
                add(std::string(who) + "_address", r.u32(at + 5), hexNum(r.u32(at + 5), 8));
                // Each side takes 9 bytes: storage 1, length 4, address 4. If the partner's part
                // is absent, the agent's fields are still shown.
                at += 9;
            }
            break;
        case race::kIdPartitionSha256:
        case race::kIdPartitionEraseStatus:
            if (!r.has(at, 10)) return;
            add("storage", r.u8(at), std::to_string(r.u8(at)));
            add("role", r.u8(at + 1), r.u8(at + 1) ? "partner" : "agent");
            range(at + 2);
            // A request ends after the range; the digest or the page bitmap exists in the answer
            // alone.
            if (!answer) break;
            if (id == race::kIdPartitionSha256 && r.has(at + 10, 32)) {
                add("digest", hex(p.data() + at + 10, 32, ""), hex(p.data() + at + 10, 32, ""));
            } else if (id == race::kIdPartitionEraseStatus && r.has(at + 10, 2)) {
                // Number of bitmap bytes that follow. It is checked against the payload before
                // pageList gets a pointer to them.
                const uint16_t n = r.u16(at + 10);
                if (!r.has(at + 12, n)) return;
                Json pages;
                // The range length at at + 6 is divided into pages of 4096 bytes: a length of
                // 32768 means 8 pages, so one bitmap byte is enough.
                const std::string shown =
                    pageList(p.data() + at + 12, n, r.u32(at + 6) / 4096, pages);
                add("erased_pages", pages, shown);
            }
            break;
        case race::kIdFotaInquiry:
        case race::kIdDualFotaInquiry:
            if (!answer || !r.has(at, 10)) return;
            add("partition", r.u8(at), std::to_string(r.u8(at)));
            add("storage", r.u8(at + 1), std::to_string(r.u8(at + 1)));
            range(at + 2);
            // The partner's block is storage, address, length, 9 bytes from at + 10; an answer
            // without it still shows the first ten bytes.
            if (id == race::kIdDualFotaInquiry && r.has(at + 10, 9)) {
                add("partner_storage", r.u8(at + 10), std::to_string(r.u8(at + 10)));
                add("partner_address", r.u32(at + 11), hexNum(r.u32(at + 11), 8));
                add("partner_length", r.u32(at + 15), std::to_string(r.u32(at + 15)));
            }
            break;
        case race::kIdWriteState:
        case race::kIdQueryState:
        case race::kIdDualWriteState:
        case race::kIdDualQueryState:
            // A write carries the state in its request and a query in its answer. The test is true
            // for the other two cases, a write's answer and a query's request, which have no state
            // to show.
            if ((id == race::kIdWriteState || id == race::kIdDualWriteState) == answer) return;
            for (const char* who : {"state", "partner_state"}) {
                if (!r.has(at, 2)) return;
                const uint16_t s = r.u16(at);
                add(who, hexNum(s, 4), hexNum(s, 4) + " (" + stateName(s) + ")");
                at += 2;
                // The single-device commands hold one state; the dual ones go round again for the
                // partner's.
                if (id == race::kIdWriteState || id == race::kIdQueryState) break;
            }
            break;
        case race::kIdGetVersion:
            // The order of the tests matters: the length byte at at + 1 may be read once two bytes
            // are known to be there, and it then gives the size of the text to check.
            if (!answer || !r.has(at, 2) || !r.has(at + 2, r.u8(at + 1))) return;
            add("version",
                std::string(p.begin() + static_cast<long>(at) + 2,
                            p.begin() + static_cast<long>(at) + 2 + r.u8(at + 1)),
                std::string(p.begin() + static_cast<long>(at) + 2,
                            p.begin() + static_cast<long>(at) + 2 + r.u8(at + 1)));
            break;
        case race::kIdReadNv:
            // Here the request alone is decoded, with offsets from 0. The data in an answer has no
            // named fields and is printed as bytes.
            if (answer || !r.has(0, 4)) return;
            add("key", hexNum(r.u16(0), 4), hexNum(r.u16(0), 4));
            add("length", r.u16(2), std::to_string(r.u16(2)));
            break;
        default:
            break;
    }
}

class Decoder {
  public:
    Decoder(Console& console, double gapMs) : mConsole(console), mGapMs(gapMs) {}

    bool header(const Json& h, std::string& error) {
        if (str(h, "format") != "zorvel-hid-capture") {
            error = "not a HID capture (no zorvel-hid-capture header)";
            return false;
        }
        if (num(h, "version") != 1) {
            error = "capture format version " + std::to_string(num(h, "version")) +
                    " is not known (this tool reads version 1)";
            return false;
        }
        mScale = real(h, "time_scale", 1.0);
        // event() divides by the scale, so a zero or negative value is replaced with 1.
        if (mScale <= 0) mScale = 1.0;
        Json j{{"type", "capture"},
               {"format", "zorvel-hid-capture"},
               {"version", 1},
               {"library", str(h, "library")},
               {"started", str(h, "started")},
               {"time_scale", mScale}};
        mConsole.emitJson(j.dump());
        mConsole.line("Capture of library " + str(h, "library", "?") + ", started " +
                      str(h, "started", "?") +
                      (mScale != 1.0 ? ", clock scale " + std::to_string(mScale) : ""));
        mConsole.line("    time ms  dir  recipient  frame");
        return true;
    }

    void event(const Json& e) {
        const double t = real(e, "t_us", 0.0) / 1000.0 / mScale;  // library milliseconds
        if (mLastMs >= 0 && t - mLastMs > mGapMs) {
            mSum.gaps.push_back(Json{{"from_ms", mLastMs}, {"to_ms", t}, {"ms", t - mLastMs}});
            print(t, "", "", "--- gap of " + wholeMs(t - mLastMs) + " ms",
                  Json{{"type", "gap"}, {"t_ms", t}, {"ms", t - mLastMs}});
        }
        mLastMs = t;
        const std::string kind = str(e, "event");
        Bytes data;
        if (kind == "write" || kind == "read") {
            const int64_t result = num(e, "result");
            if (result < 0) {
                ++mSum.errors;
                const std::string what = kind == "write" ? "write failed" : "read failed";
                // The code is the recording system's own (errno, or GetLastError() on Windows);
                // the kind says what it meant there.
                const std::string errorKind = str(e, "error_kind");
                Json j{{"type", "error"}, {"t_ms", t}, {"op", kind}, {"errno", num(e, "errno")}};
                if (!errorKind.empty()) j["error_kind"] = errorKind;
                print(t, kind == "write" ? ">" : "<", "",
                      what + ", errno " + std::to_string(num(e, "errno")) +
                          (errorKind.empty() ? "" : " (" + errorKind + ")"),
                      j);
                if (kind == "write") return;
                return;
            }
            if (!parseHex(str(e, "data"), data)) {
                print(t, "", "", "bad data in the capture",
                      Json{{"type", "bad_event"}, {"t_ms", t}});
                return;
            }
            report(t, kind == "write", data);
            return;
        }
        Json j{{"type", kind}, {"t_ms", t}};
        std::string text;
        if (kind == "enumerate") {
            const Json devices =
                e.contains("devices") && e["devices"].is_array() ? e["devices"] : Json::array();
            text = "search " + hexNum(num(e, "vid"), 4) + ":" + hexNum(num(e, "pid"), 4) + ", " +
                   std::to_string(devices.size()) + " interface(s)";
            for (const auto& d : devices)
                text += "\n                   " + str(d, "path") + " " + hexNum(num(d, "vid"), 4) +
                        ":" + hexNum(num(d, "pid"), 4) + " usage page " +
                        hexNum(num(d, "usage_page"), 4) + " serial " + str(d, "serial", "-") + " " +
                        str(d, "product");
            j["devices"] = devices;
        } else if (kind == "open") {
            const bool ok = (e.contains("ok") && e["ok"].is_boolean() && e["ok"].get<bool>());
            text = std::string(ok ? "open " : "open failed ") + str(e, "path") +
                   (ok ? " (handle " + std::to_string(num(e, "handle")) + ")"
                       : " (errno " + std::to_string(num(e, "errno")) + ")");
            j["path"] = str(e, "path");
            j["ok"] = ok;
        } else if (kind == "serial") {
            text = "serial number " + str(e, "serial", "(none)");
            j["serial"] = str(e, "serial");
        } else if (kind == "close") {
            text = "close (handle " + std::to_string(num(e, "handle")) + ")";
        } else {
            text = "event " + kind;
            j["event"] = e;
        }
        print(t, "", "", text, j);
    }

    void finish() {
        for (auto& entry : mStreams) {
            if (!entry.second.empty())
                unknown(mLastMs, entry.first.first, entry.first.second, entry.second,
                        "incomplete frame");
        }
        Json commands = Json::object();
        int total = 0;
        for (const auto& c : mSum.commands) {
            commands[c.first] = c.second;
            total += c.second;
        }
        Json j{{"type", "summary"},
               {"commands", total},
               {"commands_by_name", commands},
               {"answers", mSum.answers},
               {"retries", mSum.retries},
               {"bytes_programmed", mSum.bytesProgrammed},
               {"unknown_frames", mSum.unknownFrames},
               {"transfer_errors", mSum.errors},
               {"gap_limit_ms", mGapMs},
               {"gaps", mSum.gaps}};
        mConsole.emitJson(j.dump());
        mConsole.line("");
        mConsole.line("Summary: " + std::to_string(total) + " commands, " +
                      std::to_string(mSum.answers) + " answers, " + std::to_string(mSum.retries) +
                      " retries, " + std::to_string(mSum.bytesProgrammed) + " bytes programmed, " +
                      std::to_string(mSum.unknownFrames) + " unknown frames, " +
                      std::to_string(mSum.errors) + " transfer errors");
        for (const auto& c : mSum.commands)
            mConsole.line("  " + std::to_string(c.second) + " x " + c.first);
        mConsole.line(std::to_string(mSum.gaps.size()) + " gap(s) longer than " +
                      std::to_string(static_cast<long>(mGapMs)) + " ms");
        for (const auto& g : mSum.gaps)
            mConsole.line("  at " + wholeMs(g["from_ms"].get<double>()) +
                          " ms: " + wholeMs(g["ms"].get<double>()) + " ms");
    }

  private:
    using StreamKey = std::pair<bool, uint8_t>;  // output?, recipient

    void print(double t, const std::string& dir, const std::string& recipient,
               const std::string& text, const Json& j) {
        char head[64];
        // The column widths 11, 3 and 9 match the heading that header() prints.
        std::snprintf(head, sizeof head, "%11.3f  %-3s  %-9s  ", t, dir.c_str(), recipient.c_str());
        // Both calls are made each time; Console drops the text in JSON mode and the object in
        // human mode.
        mConsole.line(head + text);
        mConsole.emitJson(j.dump());
    }

    // Empties the bytes it was given, so a stream passed in by reference starts afresh afterwards.
    void unknown(double t, bool out, uint8_t recipient, Bytes& bytes, const char* why) {
        ++mSum.unknownFrames;
        print(t, out ? ">" : "<", recipientName(recipient), std::string(why) + ": " + hex(bytes),
              Json{{"type", "bytes"},
                   {"t_ms", t},
                   {"dir", out ? "out" : "in"},
                   {"recipient", recipient},
                   {"why", why},
                   {"bytes", hex(bytes, "")}});
        bytes.clear();
    }

    void report(double t, bool out, const Bytes& r) {
        // The length at r[1] and the recipient at r[2] have to exist before anything else can be
        // read.
        if (r.size() < 3) {
            Bytes b = r;
            unknown(t, out, 0, b, "short report");
            return;
        }
        // The factory reset travels as a fixed report and is answered by one.
        if (r[1] == race::kFactoryResetMark0 && (out || r[2] == race::kFactoryResetMark1)) {
            Json j{{"type", "frame"},
                   {"t_ms", t},
                   {"dir", out ? "out" : "in"},
                   {"name", "FACTORY_RESET"}};
            std::string text = out ? "FACTORY_RESET (fixed report)" : "FACTORY_RESET answer";
            // The result code takes bytes 5 and 6, so an answer needs at least 7 bytes for it to
            // be read.
            if (!out && r.size() >= 7) {
                const uint16_t code = race::le16(r.data() + 5);
                text += " code " + hexNum(code, 4) +
                        (code == race::kFactoryResetOk ? " ok" : " failed");
                j["code"] = code;
                ++mSum.answers;
            } else {
                ++mSum.commands["FACTORY_RESET"];
            }
            j["bytes"] = hex(r, "");
            print(t, out ? ">" : "<", "local", text, j);
            return;
        }
        const uint8_t recipient = r[2];
        // r[1] says how many data bytes follow, and the rest of the report is padding. With 64
        // bytes and r[1] of 10, ten are taken; an r[1] of 200 is cut to the 61 that are there.
        const size_t n = std::min<size_t>(r[1], r.size() - 3);
        // A frame can span several reports, and reports of other recipients or of the other
        // direction may come in between, so each pair has a buffer of its own.
        Bytes& s = mStreams[StreamKey(out, recipient)];
        s.insert(s.end(), r.begin() + 3, r.begin() + 3 + static_cast<long>(n));
        while (!s.empty()) {
            // The mask 0xEF ignores bit 0x10, so a header byte that differs from kHeaderByte in
            // that bit alone also starts a frame.
            if ((s[0] & 0xEF) != race::kHeaderByte) {
                // Bytes up to the next possible header are not part of a frame.
                size_t k = 1;
                while (k < s.size() && (s[k] & 0xEF) != race::kHeaderByte) ++k;
                Bytes junk(s.begin(), s.begin() + static_cast<long>(k));
                s.erase(s.begin(), s.begin() + static_cast<long>(k));
                unknown(t, out, recipient, junk, "bytes outside a frame");
                continue;
            }
            // The length field is in bytes 2 and 3; until they have arrived the bytes stay in the
            // stream for the next report.
            if (s.size() < 4) break;
            // The length field counts what follows the first 4 bytes, the command id included: a
            // field of 10 means a frame of 14 bytes.
            const size_t total = 4u + race::le16(s.data() + 2);
            // Such a frame would end before its command id, which decodeFrame reads without a
            // check. Dropping 4 bytes makes the loop move on and look for the next header.
            if (total < race::kHeaderSize) {
                Bytes junk(s.begin(), s.begin() + std::min<long>(4, static_cast<long>(s.size())));
                s.erase(s.begin(), s.begin() + static_cast<long>(junk.size()));
                unknown(t, out, recipient, junk, "frame too short");
                continue;
            }
            // The rest of the frame is still to come: leave the stream as it is and go on with the
            // next report.
            if (s.size() < total) break;
            Bytes frame(s.begin(), s.begin() + static_cast<long>(total));
            s.erase(s.begin(), s.begin() + static_cast<long>(total));
            decodeFrame(t, out, recipient, frame);
        }
    }

    void decodeFrame(double t, bool out, uint8_t recipient, const Bytes& frame) {
        Json j{
            {"type", "frame"}, {"t_ms", t}, {"dir", out ? "out" : "in"}, {"recipient", recipient}};
        std::string text;
        uint8_t type = frame[1];
        uint16_t id = race::le16(frame.data() + 4);
        Bytes payload(frame.begin() + race::kHeaderSize, frame.end());
        // A relay payload is two destination bytes and then a complete inner frame. The size test
        // makes sure that the inner header can be read. From here on type, id and payload are
        // those of the inner frame, so it is the inner command that is named, counted and matched
        // for retries.
        if (id == race::kIdRelay && payload.size() >= 2 + race::kHeaderSize) {
            j["relay"] = Json{{"dst_type", payload[0]}, {"dst_id", payload[1]}};
            text += "relay to " + hexNum(payload[0], 2) + ":" + hexNum(payload[1], 2) + " | ";
            const Bytes inner(payload.begin() + 2, payload.end());
            type = inner[1];
            id = race::le16(inner.data() + 4);
            payload.assign(inner.begin() + race::kHeaderSize, inner.end());
        }
        const char* typeText = race::typeName(type);
        const char* name = race::commandName(id);
        // Both kinds begin their payload with a status byte, which is shown apart from the fields.
        const bool answer = type == race::kTypeResponse || type == race::kTypeIndication;
        j["race_type"] = type;
        j["frame_type"] = typeText ? typeText : "unknown";
        j["id"] = id;
        j["name"] = name ? name : "unknown";
        text += std::string(typeText ? typeText : hexNum(type, 2).c_str()) + " " + hexNum(id, 4) +
                " " + (name ? name : "unknown");
        // The frame is still printed in full; the count tells the reader that its command or its
        // type has no name.
        if (!name || !typeText) ++mSum.unknownFrames;
        if (answer && !payload.empty()) {
            j["status"] = payload[0];
            text += payload[0] == race::kStatusOk
                        ? " status ok"
                        : " status " + hexNum(payload[0], 2) +
                              ((payload[0] & race::kStatusBusyBit) ? " (busy)" : " (refused)");
        }
        std::string fields;
        Json f = Json::object();
        decodeFields(id, answer, payload, fields, f, mSum);
        if (!f.empty()) {
            j["fields"] = f;
            // When no field was decoded, the payload is shown as bytes without the status; an
            // answer that holds nothing but the status adds nothing here.
            text += ": " + fields;
        } else if (!payload.empty() && payload.size() > (answer ? 1u : 0u)) {
            text +=
                ": " + hex(payload.data() + (answer ? 1 : 0), payload.size() - (answer ? 1 : 0));
        }
        j["bytes"] = hex(frame, "");
        // The recipient is part of the key because the same bytes sent to two recipients are two
        // commands and not a retry.
        const std::string key = std::to_string(recipient) + "/" + hex(frame, "");
        if (out && type == race::kTypeCommand) {
            const std::string counted = name ? name : hexNum(id, 4);
            ++mSum.commands[counted];
            // The same frame again while its answer has not come is a retry.
            auto it = mPending.find(id);
            if (it != mPending.end() && it->second == key) {
                ++mSum.retries;
                j["retry"] = true;
                text += " [retry]";
            }
            mPending[id] = key;
        } else if (!out) {
            if (answer) ++mSum.answers;
            // Any incoming frame with this id ends the wait, whatever its type or sender, so a
            // later identical command is not taken for a retry.
            mPending.erase(id);
        }
        print(t, out ? ">" : "<", recipientName(recipient), text, j);
    }

    Console& mConsole;
    double mGapMs;
    double mScale = 1.0;
    // Negative means that no event has been seen yet.
    double mLastMs = -1;
    Summary mSum;
    // Bytes received but not yet part of a complete frame.
    std::map<StreamKey, Bytes> mStreams;
    std::map<uint16_t, std::string> mPending;  // command id -> last frame sent, unanswered
};

}  // namespace

int runDecode(const std::string& file, double gapMs, Console& console) {
    errno = 0;
    std::ifstream in(std::filesystem::u8path(file));  // UTF-8 on every platform
    if (!in)
        return finishWithFailure(console, "decode",
                                 {ExitCode::BadInput, "cannot read the capture '" + file + "': " +
                                                          std::strerror(errno ? errno : EIO)});
    Decoder decoder(console, gapMs);
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        Json j;
        try {
            if (!jsonDepthWithin(line)) throw std::runtime_error(jsonTooDeepText());
            j = Json::parse(line);
        } catch (const std::exception&) {
            // The parser's own text quotes the bytes it stopped at, binary ones included.
            if (number == 1)
                return finishWithFailure(
                    console, "decode",
                    {ExitCode::BadInput,
                     "'" + file +
                         "' is not a HID capture: its first line is not JSON (a capture is "
                         "written by --record or ZORVEL_HID_RECORD)"});
            console.warning("line " + std::to_string(number) + " is not JSON: skipped");
            continue;
        }
        if (number == 1) {
            std::string error;
            bool ok = false;
            try {
                ok = decoder.header(j, error);
            } catch (const std::exception& e) {
                error = std::string("bad header: ") + e.what();
            }
            if (!ok)
                return finishWithFailure(console, "decode",
                                         {ExitCode::BadInput, "'" + file + "': " + error});
            continue;
        }
        try {
            decoder.event(j);
        } catch (const std::exception& e) {
            console.warning("line " + std::to_string(number) + " is not a capture event (" +
                            e.what() + "): skipped");
        }
    }
    if (number == 0)
        return finishWithFailure(console, "decode",
                                 {ExitCode::BadInput, "'" + file + "' is empty"});
    decoder.finish();
    console.emit(resultObject("decode", ExitCode::Ok));
    return 0;
}

}  // namespace zfota
