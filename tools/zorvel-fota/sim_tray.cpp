/*
 * Reads a JSON list of simulated device paths and turns its entries into TrayDevice records,
 * judging the text of the paths without opening a device. readSimTray drives the work: it parses
 * the file, insists on the sim: prefix, then takes the serial from simKnob and the verdict from
 * simPathProblem. A path with a bad model or knob stays in the list with its reason, while a
 * malformed file or a repeated path fails the whole read.
 */
#include "sim_tray.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "json_depth.h"

namespace zfota {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist, so a "%" among the last two characters is copied as it stands.
        // "%2F" gives 2 * 16 + 15 = 47, which is "/"; "%4G" is not an escape and stays literal.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}
}  // namespace

std::string simKnob(const std::string& path, const std::string& name) {
    const size_t q = path.find('?');
    if (q == std::string::npos) return {};
    // Splitting on "&" comes before decoding, so a value can carry an ampersand as %26.
    std::stringstream knobs(path.substr(q + 1));
    std::string knob;
    while (std::getline(knobs, knob, '&')) {
        const size_t eq = knob.find('=');
        // The length test stops a name that is merely a prefix from matching. The first match
        // wins, and a later "=" belongs to the value.
        if (eq != std::string::npos && knob.compare(0, eq, name) == 0 && eq == name.size())
            return percentDecoded(knob.substr(eq + 1));
    }
    return {};
}

std::string simPathProblem(const std::string& path) {
    static const char* const kModels[] = {"headset", "dongle", "earbuds", "dongle-earbuds"};
    const size_t q = path.find('?');
    // The path must already start with "sim:", since four characters are skipped unchecked. In
    // "sim:headset?serial=A" the "?" is at 11, so the model is the 7 characters from 4.
    const std::string model = path.substr(4, q == std::string::npos ? std::string::npos : q - 4);
    bool known = false;
    for (const char* m : kModels) known = known || model == m;
    if (!known)
        return "unknown model '" + model + "' (models: headset, dongle, earbuds, dongle-earbuds)";
    if (q == std::string::npos) return {};
    std::stringstream knobs(path.substr(q + 1));
    std::string knob;
    while (std::getline(knobs, knob, '&')) {
        const size_t eq = knob.find('=');
        if (eq == std::string::npos || eq == 0) return "knob '" + knob + "' is not name=value";
    }
    return {};
}

bool readSimTray(const std::string& file, std::vector<TrayDevice>& devices, std::string& why) {
    // A stream may fail to open without setting errno; clearing it first keeps a stale error out
    // of the message, and EIO stands in when none was set.
    errno = 0;
    std::ifstream in(std::filesystem::u8path(file));  // UTF-8 on every platform
    if (!in) {
        why = "cannot read the tray file '" + file + "': " + std::strerror(errno ? errno : EIO);
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The nesting depth is checked on the raw text, before the parser sees it.
    if (!jsonDepthWithin(text)) {
        why = "the tray file '" + file + "' is not valid JSON (" + jsonTooDeepText() + ")";
        return false;
    }
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        why = "the tray file '" + file + "' is not valid JSON (" + e.what() + ")";
        return false;
    }
    if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array()) {
        why = "the tray file '" + file + "' needs a \"devices\" array of sim: paths";
        return false;
    }
    std::set<std::string> seen;
    for (const auto& entry : doc["devices"]) {
        if (!entry.is_string() || entry.get<std::string>().rfind("sim:", 0) != 0) {
            why = "the tray file '" + file + "' lists " + entry.dump() +
                  ", which is not a sim: device path";
            return false;
        }
        TrayDevice d;
        d.path = entry.get<std::string>();
        d.serial = simKnob(d.path, "serial");
        d.invalid = simPathProblem(d.path);
        // Paths are compared as text, so two spellings of the same device count as different.
        if (!seen.insert(d.path).second) {
            why = "the tray file '" + file + "' lists " + d.path + " twice";
            return false;
        }
        devices.push_back(std::move(d));
    }
    return true;
}

}  // namespace zfota
