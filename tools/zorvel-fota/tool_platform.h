#pragma once
// What the tool needs of the system beyond standard C++: tool_platform_posix.cpp and
// tool_platform_windows.cpp.

#include <optional>
#include <string>

#include "failure.h"

namespace zfota {

// Whether standard input is a terminal (someone there can answer a question).
bool stdinIsTerminal();
// Whether standard error is a terminal on which a line is redrawn with "\r\033[K". POSIX: a
// terminal whose TERM is not "dumb". Windows: a console that takes virtual-terminal sequences
// (turned on here where the console supports them); other consoles get plain lines.
bool stderrRedrawsLines();
// The width of the terminal on standard error in columns, or 0 when unknown.
int stderrColumns();
// Sets an environment variable of this process (the library reads it).
void setEnvironment(const char* name, const std::string& value);
// Why a device path of the system cannot be used, said before the library only answers "no";
// nothing when it can be opened, or when the system gives no earlier answer.
std::optional<Failure> systemDevicePathProblem(const std::string& path);
// The version of the shared library this process loaded, from its file name
// (libZorvelHidCoreLib.so.1.0.5), or empty when the name carries none.
std::string loadedLibraryVersion();
// Ends the process with status at once: no static destructor runs, and on Windows no DLL is
// told of the exit either (a library thread still winding down may hold what that needs).
[[noreturn]] void exitAtOnce(int status);

}  // namespace zfota
