#pragma once
// What the tool needs of the system beyond standard C++: tool_platform_posix.cpp and
// tool_platform_windows.cpp.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"

namespace zfota {

// The command line as UTF-8 strings, the program's name first. POSIX: argv as given. Windows:
// the wide command line (main's argv is in the ANSI code page, where names outside it are lost),
// and the console's output code page set to UTF-8 so that the names print as they were given.
std::vector<std::string> programArguments(int argc, char** argv);
// fopen of a UTF-8 path (Windows: through the wide API, so that every name opens).
std::FILE* openFile(const std::string& utf8Path, const char* mode);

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
// The version of the shared library this process loaded: POSIX from its file name
// (libZorvelHidCoreLib.so.1.0.5), Windows from the DLL's version resource; empty when neither
// tells.
std::string loadedLibraryVersion();
// The simulator library where the loaded shared library looks for it (its own directory), or
// empty when it is not there (a product installed without the simulator).
std::string simulatorLibraryFile();
// A reader that closed its end of standard output (`zorvel-fota info | head -2`): the tool
// ends quietly, as command-line tools do. POSIX: by SIGPIPE, whose default action ends the
// process (the shell shows status 141). Windows: with `status`.
[[noreturn]] void endOnClosedPipe(int status);
// Ends the process with status at once: no static destructor runs, and on Windows no DLL is
// told of the exit either (a library thread still winding down may hold what that needs).
[[noreturn]] void exitAtOnce(int status);

}  // namespace zfota
