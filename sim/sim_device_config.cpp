/*
 * Turns a device path such as sim:earbuds?battery=50 into a SimDeviceConfig, or into a one-line
 * reason for refusing it. parseSimPath gives a scratch config to a PathParser, whose run() takes
 * the model's defaults, builds a table of knobs bound by reference to the config's fields, and
 * passes each decoded value to its handler. Values that depend on other knobs, such as images and
 * commit_fails, are only collected there; finish() resolves them once the whole path is read, so
 * knobs may come in any order. The caller's config is replaced only on success.
 */
#include "sim/sim_device_config.h"

#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "libLinker/common/file_path.h"
#include "sim/sim_flash.h"

const char* simModelName(SimModel model) {
    switch (model) {
        case SimModel::Headset:
            return "headset";
        case SimModel::Dongle:
            return "dongle";
        case SimModel::Earbuds:
            return "earbuds";
        case SimModel::DongleEarbuds:
            return "dongle-earbuds";
    }
    return "unknown";
}

// Searches by way of simModelName, so the spelling of each name lives in one place. A new model
// must also be added to the list here, or no path can select it.
std::optional<SimModel> simModelFromName(const std::string& name) {
    for (SimModel m :
         {SimModel::Headset, SimModel::Dongle, SimModel::Earbuds, SimModel::DongleEarbuds}) {
        if (name == simModelName(m)) return m;
    }
    return std::nullopt;
}

SimDeviceConfig SimDeviceConfig::defaults(SimModel model) {
    SimDeviceConfig c;
    c.model = model;
    switch (model) {
        case SimModel::Headset:
            c.agent.productName = "KT4420";
            break;
        case SimModel::Dongle:
            c.agent.productName = "KT4420";
            c.dongleProductName = "KT4410_LEA_DONGLE";
            break;
        case SimModel::Earbuds:
            c.agent.productName = "KT4420_dual_chip";
            break;
        case SimModel::DongleEarbuds:
            c.agent.productName = "KT4410_dual_chip";
            c.dongleProductName = "KT4410_DUAL_DONGLE";
            break;
    }
    if (simModelHasPartner(model)) {
        // Copied after the switch, so that the partner starts with the agent's product name; only
        // its battery level is then made different, 85 against 90.
        c.partner = c.agent;
        c.partner.battery = 85;
        // The partner as the agent lists it: type 0 is what a pair on the HID link is reached
        // by, type 5 what a pair behind a dongle is reached by.
        c.destinations = {0x00, 0x01, 0x05, 0x02};
    }
    return c;
}

namespace {

// Decodes %XX escapes and leaves every other character as it is, '+' included. On a broken escape
// ok turns false and the text decoded so far is returned, so the caller must look at ok first.
std::string percentDecode(const std::string& s, bool& ok) {
    std::string out;
    ok = true;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must exist and be hexadecimal before stoi sees them, since it would throw on
        // "zz" and accept "4z" as 4. The casts matter because isxdigit is undefined for negative
        // char values.
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            ok = false;
            return out;
        }
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        // Skips the two digits; the loop's own step passes the '%'. In "a%20b" the escape starts
        // at index 1, i becomes 3 here, and the next round reads 'b' at 4.
        i += 2;
    }
    return out;
}

// Decimal, or hexadecimal after "0x"; nothing else (no sign, no spaces, no trailing text).
std::optional<uint64_t> parseNumber(const std::string& s, uint64_t max) {
    if (s.empty()) return std::nullopt;
    int base = 10;
    size_t start = 0;
    // A bare "0x" is too short for this branch and is then refused as a decimal number because of
    // its 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        start = 2;
    }
    uint64_t v = 0;
    for (size_t i = start; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int d;
        if (std::isdigit(c)) {
            d = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            d = std::tolower(c) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        v = v * base + static_cast<uint64_t>(d);
        // Checked after each digit, not at the end: with a limit of 32 bits or less, v times 16
        // plus a digit always fits in 64 bits, so a long string of digits is refused before it can
        // wrap.
        if (v > max) return std::nullopt;
    }
    return v;
}

// Keeps empty parts: "a,,b" gives three and an empty string gives one empty part. That is how a
// stray or trailing separator reaches the callers, which refuse it as a bad number or an unknown
// knob.
std::vector<std::string> splitList(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return parts;
}

std::optional<bool> parseBool(const std::string& s) {
    if (s == "1" || s == "true" || s == "on" || s == "yes") return true;
    if (s == "0" || s == "false" || s == "off" || s == "no") return false;
    return std::nullopt;
}

// "all" | N (the nth answer) | 0xID (every answer to ID) | 0xID:N (the nth answer to ID),
// comma-separated.
std::optional<SimAnswerMatches> parseMatches(const std::string& s) {
    SimAnswerMatches out;
    for (const std::string& item : splitList(s, ',')) {
        if (item == "all") {
            out.push_back(SimAnswerMatch::all());
            continue;
        }
        // The 0x prefix alone decides the meaning: "16" is the 16th answer overall, while "0x10"
        // is every answer to command id 16.
        const bool isId = item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X');
        if (!isId) {
            const auto n = parseNumber(item, UINT32_MAX);
            // Answers are numbered from 1, and in a SimAnswerMatch an nth of 0 means every answer,
            // so a written 0 is refused here and after the colon below.
            if (!n || *n == 0) return std::nullopt;
            out.push_back(SimAnswerMatch::nthAnswer(static_cast<uint32_t>(*n)));
            continue;
        }
        const auto colon = item.find(':');
        // Without a colon the substr takes the whole item and nth stays 0, which matches every
        // answer to the id. "0x0901:3" splits into id 0x0901 and nth 3.
        const auto id = parseNumber(item.substr(0, colon), 0xFFFF);
        if (!id) return std::nullopt;
        uint32_t nth = 0;
        if (colon != std::string::npos) {
            const auto n = parseNumber(item.substr(colon + 1), UINT32_MAX);
            if (!n || *n == 0 || item.find(':', colon + 1) != std::string::npos)
                return std::nullopt;
            nth = static_cast<uint32_t>(*n);
        }
        out.push_back(SimAnswerMatch::command(static_cast<uint16_t>(*id), nth));
    }
    return out;
}

// Separators are dropped before the digits are paired, so "05:02" and "0502" both give the bytes 5
// and 2. An odd number of digits is refused; an empty string gives an empty list.
std::optional<std::vector<uint8_t>> parseHexBytes(const std::string& s) {
    std::string digits;
    for (char c : s) {
        if (c == ':' || c == ',' || c == '-' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// An image as the path names it, held until finish() because its size can only be checked against
// the final partition. Without bytes the whole file is used.
struct ImageSource {
    std::string path;
    std::optional<uint64_t> bytes;
};

// Parses one path. It keeps references to the path, the config and the error text, so all three
// must outlive it, and the handlers it builds in turn refer to the config and to this object.
class PathParser {
  public:
    PathParser(const std::string& path, SimDeviceConfig& config, std::string& error)
        : mPath(path), mConfig(config), mError(error) {}

    bool run();

  private:
    using Handler = std::function<bool(const std::string&)>;
    // One entry of the knob table: the handler returns false to refuse a value, and needs names
    // the part a model must have before the knob is accepted.
    struct Knob {
        Handler handler;
        enum Needs { Any, Partner, Dongle } needs = Any;
    };

    // Returns false so that a caller can record the reason and give up in one statement.
    bool fail(const std::string& reason) {
        mError = reason + " in " + mPath;
        return false;
    }
    std::map<std::string, Knob> knobs();
    bool finish();
    bool loadImage(const ImageSource& src, SimPartConfig& part, const char* knob);

    template <class T>
    Handler number(T& field, uint64_t max) {
        return [this, &field, max](const std::string& v) {
            const auto n = parseNumber(v, max);
            // The field is written only when the value is within max, which must itself fit T,
            // since the cast would cut off anything larger.
            if (n) field = static_cast<T>(*n);
            // Say whether it was a number at all: "300" for a byte is out of range.
            else if (parseNumber(v, UINT64_MAX))
                mWhy = "out of range: 0 to " + std::to_string(max);
            else
                mWhy = "not a number from 0 to " + std::to_string(max);
            return n.has_value();
        };
    }
    Handler text(std::string& field) {
        return [&field](const std::string& v) {
            field = v;
            return true;
        };
    }
    Handler flag(bool& field) {
        return [&field](const std::string& v) {
            const auto b = parseBool(v);
            if (b) field = *b;
            return b.has_value();
        };
    }
    Handler millis(double& field) {
        return [&field](const std::string& v) {
            // The upper limit is one day, 86400000 ms. Only whole milliseconds are accepted,
            // although the field is a double.
            const auto n = parseNumber(v, 24ull * 3600 * 1000);
            if (n) field = static_cast<double>(*n);
            return n.has_value();
        };
    }
    Handler matches(SimAnswerMatches& field) {
        return [&field](const std::string& v) {
            const auto m = parseMatches(v);
            if (m) field = *m;
            return m.has_value();
        };
    }
    // Reads "address:length", for example 0x100000:0x200000. Both numbers must parse before either
    // is stored, and the partition's id and storage type are left to their own knobs. Alignment
    // and fit are checked in finish().
    Handler range(SimPartition& field) {
        return [&field](const std::string& v) {
            const auto parts = splitList(v, ':');
            if (parts.size() != 2) return false;
            const auto a = parseNumber(parts[0], UINT32_MAX);
            const auto l = parseNumber(parts[1], UINT32_MAX);
            if (!a || !l) return false;
            field.address = static_cast<uint32_t>(*a);
            field.length = static_cast<uint32_t>(*l);
            return true;
        };
    }

    const std::string& mPath;
    SimDeviceConfig& mConfig;
    std::string& mError;
    ImageSource mAgentImage;
    ImageSource mPartnerImage;
    std::string mCommitFails;
    std::string mWhy;  // what was wrong with the last refused value, when a handler says
};

// Builds the table of every knob a path may use. The entries write straight into mConfig, so run()
// must have assigned the model's defaults before a handler runs, or the defaults would overwrite
// its value.
std::map<std::string, PathParser::Knob> PathParser::knobs() {
    SimDeviceConfig& c = mConfig;
    SimFaults& f = c.faults;
    std::map<std::string, Knob> k;
    k["product"] = {text(c.agent.productName)};
    k["dongle_product"] = {text(c.dongleProductName), Knob::Dongle};
    k["device_type"] = {number(c.agent.deviceType, 0xFF)};
    k["battery"] = {number(c.agent.battery, 0xFF)};
    k["partner_battery"] = {number(c.partner.battery, 0xFF), Knob::Partner};
    k["sidetone"] = {number(c.sidetone, 0xFFFF)};
    k["channel"] = {number(c.agentChannel, 0xFF)};
    k["mmi_state"] = {number(c.mmiState, 0xFF)};
    // Only the two exact words are accepted; anything else is refused before the field is touched.
    k["remote_link"] = {[&c](const std::string& v) {
                            if (v != "up" && v != "down") return false;
                            c.remoteLinkUp = v == "up";
                            return true;
                        },
                        Knob::Dongle};
    k["version"] = {[&c](const std::string& v) {
        // Agent and partner share one version knob. The value is stored before it is checked,
        // which does no harm because a refused value ends the parse and the scratch config is
        // dropped.
        c.agent.version = c.partner.version = v;
        return !v.empty() && v.size() <= 255;
    }};
    k["new_version"] = {[&c](const std::string& v) {
        c.agent.newVersion = c.partner.newVersion = v;
        return !v.empty() && v.size() <= 255;
    }};
    k["state"] = {number(c.agent.fotaState, 0xFFFF)};
    k["partner_state"] = {number(c.partner.fotaState, 0xFFFF), Knob::Partner};
    k["partition"] = {range(c.agent.partition)};
    k["partner_partition"] = {range(c.partner.partition), Knob::Partner};
    k["storage"] = {number(c.agent.partition.storageType, 0xFF)};
    k["partner_storage"] = {number(c.partner.partition.storageType, 0xFF), Knob::Partner};
    k["partition_id"] = {[&c](const std::string& v) {
        const auto n = parseNumber(v, 0xFF);
        if (n) c.agent.partition.id = c.partner.partition.id = static_cast<uint8_t>(*n);
        return n.has_value();
    }};
    k["image"] = {text(mAgentImage.path)};
    k["image_bytes"] = {[this](const std::string& v) {
        // A refused number leaves this empty, so the same optional serves as the value and as the
        // answer to whether it was valid.
        mAgentImage.bytes = parseNumber(v, UINT32_MAX);
        return mAgentImage.bytes.has_value();
    }};
    k["partner_image"] = {text(mPartnerImage.path), Knob::Partner};
    k["partner_image_bytes"] = {[this](const std::string& v) {
                                    mPartnerImage.bytes = parseNumber(v, UINT32_MAX);
                                    return mPartnerImage.bytes.has_value();
                                },
                                Knob::Partner};
    k["destinations"] = {[&c](const std::string& v) {
        const auto bytes = parseHexBytes(v);
        if (bytes) c.destinations = *bytes;
        return bytes.has_value();
    }};
    k["flash_size"] = {number(c.flashSize, UINT32_MAX)};
    k["vid"] = {number(c.vendorId, 0xFFFF)};
    k["pid"] = {number(c.productId, 0xFFFF)};
    k["serial"] = {text(c.serial)};
    k["id"] = {text(c.label)};
    k["store"] = {[&c](const std::string& v) {
        c.storePath = v;
        return !v.empty();
    }};
    k["delay"] = {millis(c.answerDelayMs)};
    k["reboot_ms"] = {millis(c.rebootMs)};
    k["mcu_states"] = {[&c](const std::string& v) {
        // Collected in a local list, so the default states are replaced as a whole and not added
        // to. An empty value is refused, because it splits into one empty item.
        std::vector<uint8_t> states;
        for (const std::string& item : splitList(v, ',')) {
            const auto n = parseNumber(item, 0xFF);
            if (!n) return false;
            states.push_back(static_cast<uint8_t>(*n));
        }
        c.mcuStates = states;
        return true;
    }};
    k["drop"] = {matches(f.dropAnswers)};
    k["garble"] = {matches(f.garbleAnswers)};
    k["wrong_status"] = {matches(f.wrongStatusAnswers)};
    k["wrong_status_value"] = {number(f.wrongStatusValue, 0xFF)};
    k["busy"] = {matches(f.busyAnswers)};
    k["short"] = {matches(f.shortAnswers)};
    k["short_bytes"] = {number(f.shortBytes, 0xFFFF)};
    k["flip"] = {matches(f.flipAnswers)};
    k["flip_byte"] = {[&f](const std::string& v) {
        const auto n = parseNumber(v, 0xFFFF);
        // The byte is counted from the answer's end, with 1 as the last one, so 0 would name no
        // byte.
        if (!n || *n == 0) return false;
        f.flipByteFromEnd = static_cast<uint32_t>(*n);
        return true;
    }};
    k["flip_mask"] = {[&f](const std::string& v) {
        const auto n = parseNumber(v, 0xFF);
        // A mask of 0 would invert no bits, and the fault would be switched on without any effect.
        if (!n || *n == 0) return false;
        f.flipMask = static_cast<uint8_t>(*n);
        return true;
    }};
    k["noise"] = {number(f.noiseBytes, 4096)};
    k["split"] = {[&f](const std::string& v) {
        // The bounds are those of splitBytes, 1 to 61 data bytes per input report.
        const auto n = parseNumber(v, 61);
        if (!n || *n == 0) return false;
        f.splitBytes = static_cast<uint32_t>(*n);
        return true;
    }};
    k["unplug_after"] = {number(f.unplugAfterFrames, UINT32_MAX)};
    k["replug_after"] = {millis(f.replugAfterMs)};
    k["cancel_after"] = {number(f.cancelAfterPrograms, UINT32_MAX)};
    k["cancel_reason"] = {number(f.cancelReason, 0xFF)};
    k["cancel_at_frame"] = {number(f.cancelAfterFrames, UINT32_MAX)};
    k["notify_mmi"] = {[&f](const std::string& v) {
        const auto n = parseNumber(v, 0xFF);
        // Giving any value, 0 included, fills the optional and so asks for the notification;
        // notify_after only sets when it is sent.
        if (n) f.notifyMmiState = static_cast<uint8_t>(*n);
        return n.has_value();
    }};
    k["notify_after"] = {[&f](const std::string& v) {
        const auto n = parseNumber(v, UINT32_MAX);
        if (!n || *n == 0) return false;
        f.notifyAfterFrames = static_cast<uint32_t>(*n);
        return true;
    }};
    k["lost_after_commit"] = {flag(f.lostAfterCommit)};
    k["commit_fails"] = {[this](const std::string& v) {
        // Kept as text, because the two fault flags and the check for a partner are worked out in
        // finish().
        mCommitFails = v;
        return v == "agent" || v == "partner" || v == "both";
    }};
    return k;
}

bool PathParser::run() {
    // rfind with position 0 can only match at the start, so this is a prefix test.
    if (mPath.rfind("sim:", 0) != 0) return fail("not a simulated-device path");
    const std::string rest = mPath.substr(4);
    const size_t q = rest.find('?');
    // For "earbuds?battery=50" q is 7 and this is "earbuds"; without a '?' q is npos and the whole
    // rest is the model name.
    const std::string modelName = rest.substr(0, q);
    const auto model = simModelFromName(modelName);
    if (!model) return fail("unknown model '" + modelName + "'");
    mConfig = SimDeviceConfig::defaults(*model);
    if (q == std::string::npos) return finish();

    const std::string query = rest.substr(q + 1);
    // "sim:headset?" is accepted as having no knobs. Without this return the empty query would
    // split into one empty item and fail as an unknown knob.
    if (query.empty()) return finish();
    auto table = knobs();
    std::set<std::string> seen;
    for (const std::string& item : splitList(query, '&')) {
        // Only the first '=' separates name and value, so a value may contain further ones.
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const auto it = table.find(name);
        if (it == table.end()) return fail("unknown knob '" + name + "'");
        if (eq == std::string::npos) return fail("knob '" + name + "' has no value");
        // A repeated knob is an error; neither the first nor the last value wins silently.
        if (!seen.insert(name).second) return fail("knob '" + name + "' given twice");
        if (it->second.needs == Knob::Partner && !simModelHasPartner(*model)) {
            return fail("knob '" + name + "' needs a model with a partner");
        }
        if (it->second.needs == Knob::Dongle && !simModelHasDongle(*model)) {
            return fail("knob '" + name + "' needs a model with a dongle");
        }
        bool decoded = false;
        // Decoded only after the split at '&' and '=', so an escaped %26 in a file name arrives as
        // '&' without ending the knob. The message below shows the value as it was written.
        const std::string value = percentDecode(item.substr(eq + 1), decoded);
        mWhy.clear();
        if (!decoded || !it->second.handler(value)) {
            return fail("bad value '" + item.substr(eq + 1) + "' for knob '" + name + "'" +
                        (mWhy.empty() ? "" : " (" + mWhy + ")"));
        }
    }
    return finish();
}

// Reads an image into part.initialImage. No path means no image and is a success, unless a byte
// count was given for it. The partition must already be final, since the size is checked against
// it.
bool PathParser::loadImage(const ImageSource& src, SimPartConfig& part, const char* knob) {
    if (src.path.empty()) {
        if (src.bytes) return fail(std::string("knob '") + knob + "_bytes' needs '" + knob + "'");
        return true;
    }
    // A directory opens as a stream on Linux and throws on the first read: only regular files
    // are images.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(zorvel::platform::filePath(src.path), ec)) {
        return fail("cannot read image file '" + src.path + "'");
    }
    const uintmax_t fileSize = std::filesystem::file_size(zorvel::platform::filePath(src.path), ec);
    if (ec) return fail("cannot read image file '" + src.path + "'");
    // A byte count selects the start of the file: 4096 of a 10000-byte file loads its first 4096
    // bytes, but asking for more than the file holds is an error, not padding.
    if (src.bytes && *src.bytes > fileSize) {
        return fail("image file '" + src.path + "' holds " + std::to_string(fileSize) +
                    " bytes, fewer than " + std::to_string(*src.bytes));
    }
    // Sized before a byte is read: a file far larger than the partition is refused at once.
    const uint64_t size = src.bytes ? *src.bytes : static_cast<uint64_t>(fileSize);
    if (size > part.partition.length) {
        return fail("image of " + std::to_string(size) + " bytes does not fit the partition of " +
                    std::to_string(part.partition.length) + " bytes");
    }
    std::ifstream in(zorvel::platform::filePath(src.path), std::ios::binary);
    if (!in) return fail("cannot read image file '" + src.path + "'");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The count read is compared with the size wanted, so a file that became shorter after its
    // size was taken is refused and part stays unchanged.
    if (in.bad() || static_cast<uint64_t>(in.gcount()) != size) {
        return fail("cannot read image file '" + src.path + "'");
    }
    part.initialImage = std::move(bytes);
    return true;
}

// Does the checks that need the whole path: first the commit faults, then the partitions, and last
// the images, which are measured against partitions already found valid.
bool PathParser::finish() {
    SimDeviceConfig& c = mConfig;
    if (!mCommitFails.empty()) {
        // "agent" sets only the first flag, "partner" only the second, and "both" passes both
        // comparisons and sets the two. So "both" is also refused for a model without a partner.
        c.faults.agentCommitFails = mCommitFails != "partner";
        c.faults.partnerCommitFails = mCommitFails != "agent";
        if (c.faults.partnerCommitFails && !simModelHasPartner(c.model)) {
            return fail("knob 'commit_fails' needs a model with a partner");
        }
    }
    for (const SimPartConfig* part : {&c.agent, &c.partner}) {
        if (part == &c.partner && !simModelHasPartner(c.model)) continue;
        const SimPartition& p = part->partition;
        // Address and length must be whole pages. Testing the address against flashSize first
        // keeps the subtraction from wrapping, and subtracting avoids the overflow that address
        // plus length could have. The default, 0x100000 with length 0x200000, ends at 0x300000 of
        // 0x1000000.
        if (p.address % kSimFlashPageSize != 0 || p.length % kSimFlashPageSize != 0 ||
            p.length == 0 || p.address > c.flashSize || p.length > c.flashSize - p.address) {
            return fail("partition does not fit 4 KB pages inside the flash");
        }
    }
    if (!loadImage(mAgentImage, c.agent, "image")) return false;
    if (!loadImage(mPartnerImage, c.partner, "partner_image")) return false;
    return true;
}

}  // namespace

bool parseSimPath(const std::string& path, SimDeviceConfig& config, std::string& error) {
    // Parsed into a local config, so a refused path leaves the caller's config as it was. On
    // success error is not written, so the return value is what tells the two apart.
    SimDeviceConfig parsed;
    PathParser parser(path, parsed, error);
    // A path is refused with a reason, never with an exception into the caller (initialize).
    try {
        if (!parser.run()) return false;
    } catch (const std::exception& e) {
        error = std::string("cannot use the path (") + e.what() + ") in " + path;
        return false;
    }
    config = std::move(parsed);
    return true;
}
