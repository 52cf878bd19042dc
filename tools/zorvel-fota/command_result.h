#pragma once
// The last output of every command: a JSON result object, and on failure the one error line.

#include <string>

#include "failure.h"
#include "json_writer.h"

namespace zfota {

class Console;

// {"type":"result","command":…,"ok":…,"exit_code":…}; the caller adds its own fields.
JsonWriter resultObject(const std::string& command, ExitCode code);
// Prints the failure (stderr line, and the JSON result in JSON mode) and returns its status.
int finishWithFailure(Console& console, const std::string& command, const Failure& failure,
                      JsonWriter* extra = nullptr);

}  // namespace zfota
