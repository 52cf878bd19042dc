// package-info: the header of a firmware package file, read by the library; no device needed.

#include <cstring>
#include <string>

#include "ZorvelHidCoreLib.h"
#include "command_result.h"
#include "commands.h"
#include "console.h"
#include "image_file.h"
#include "library_session.h"

namespace zfota {

namespace {
// A zero-terminated text inside its fixed field, never read past the field.
std::string fieldText(const char* info, size_t offset, size_t width) {
    // strnlen stops at the field's width because a text that fills its field has no terminator: 28
    // bytes in the last field give 28 characters.
    return std::string(info + offset, strnlen(info + offset, width));
}

// Package texts are meant to be printable; other bytes are shown as \xNN so nothing garbles the
// terminal.
std::string printable(const std::string& s) {
    std::string out;
    char buf[8];
    // The unsigned loop variable keeps bytes from 0x80 up positive. As a signed char, 0xE9 would
    // be negative, and the format below would print it as FFFFFFE9, cut off by buf.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// A negative kind also lands on "unknown"; the caller prints the number beside the name, so the
// two cases can still be told apart.
const char* kindName(int kind) {
    switch (kind) {
        case 0:
            return "headset";
        case 1:
            return "earbuds";
        case 2:
            return "dongle";
        default:
            return "unknown";
    }
}
}  // namespace

// The library answers in two ways: the return value and the info buffer carry the header, while a
// damaged entry is told only through the log. The log events are therefore read before anything in
// the buffer is used.
int runPackageInfo(const std::string& file, Console& console) {
    uint64_t size = 0;
    if (auto f = checkInputFile(file, "package", &size))
        return finishWithFailure(console, "package-info", *f);

    // The library says on its log when an entry of the header does not fit the header.
    LibrarySession& session = LibrarySession::instance();
    // The console and the log callback are set before the library call, so that what it logs while
    // reading reaches the loop below.
    session.setConsole(&console);
    registerSetLogEnqueueCallback(&LibrarySession::logCallback);
    // Three fields side by side, 64 + 64 + 28 = 156 bytes. Zero-filled, so a field the library
    // leaves alone reads as an empty text.
    char info[156] = {};
    const int kind = getDfuBinPackageInfo(file.c_str(), info);
    for (;;) {
        // The time passed is the present one, so the loop takes the events already there and ends
        // at the first Expired.
        const LibraryEvent e = session.next(LibrarySession::nowMs());
        if (e.kind == EventKind::Expired) break;
        if (e.kind == EventKind::Hint && e.hint == HintKind::PackageDamaged) {
            const auto colon = e.text.find(": package header is damaged: ");
            // 29 is the length of the marker text searched for above; change both together.
            // Without the marker the whole log line serves as the reason.
            const std::string why = colon == std::string::npos ? e.text : e.text.substr(colon + 29);
            return finishWithFailure(
                console, "package-info",
                {ExitCode::BadInput, "the package header of '" + file + "' cannot be read: " + why +
                                         "; the file is damaged or not a package"});
        }
    }
    const std::string textA = fieldText(info, 0, 64);
    const std::string textB = fieldText(info, 64, 64);
    const std::string field13 = fieldText(info, 128, 28);
    // A negative kind alone is no failure: if any text was found, the header is still shown, with
    // the kind as "unknown".
    if (kind < 0 && textA.empty() && textB.empty() && field13.empty())
        return finishWithFailure(
            console, "package-info",
            {ExitCode::BadInput,
             "'" + file +
                 "' has no firmware package "
                 "header (no entries from offset 0x100): is it a package file?"});

    console.line("File:            " + file + " (" + std::to_string(size) + " bytes)");
    console.line("Kind:            " + std::string(kindName(kind)) + " (" + std::to_string(kind) +
                 ")");
    console.line("Text 0x20:       " + printable(textA));
    console.line("Text 0x21:       " + printable(textB));
    console.line("Field 0x13:      " + printable(field13));
    // The JSON result takes the texts as read; only the terminal lines go through printable().
    JsonWriter j = resultObject("package-info", ExitCode::Ok);
    j.field("file", file)
        .field("size", static_cast<int64_t>(size))
        .field("kind", kind)
        .field("kind_name", kindName(kind))
        .field("text_0x20", textA)
        .field("text_0x21", textB)
        .field("field_0x13", field13);
    console.emit(j);
    return 0;
}

}  // namespace zfota
