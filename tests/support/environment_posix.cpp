/*
 * Sets and removes variables through the C library; an existing value is overwritten.
 */
#include <cstdlib>

#include "support/environment.h"

namespace zorvel::test {
void setEnvironment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}
void unsetEnvironment(const char* name) { ::unsetenv(name); }
}  // namespace zorvel::test
