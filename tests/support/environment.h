#pragma once
// Setting and removing an environment variable of the test process (setenv on POSIX,
// _putenv_s on Windows).

#include <string>

namespace zorvel::test {
void setEnvironment(const char* name, const std::string& value);
void unsetEnvironment(const char* name);
}  // namespace zorvel::test
