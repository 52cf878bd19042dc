#include <cstdlib>

#include "support/environment.h"

namespace zorvel::test {
void setEnvironment(const char* name, const std::string& value) {
    ::_putenv_s(name, value.c_str());
}
// An empty value removes the variable.
void unsetEnvironment(const char* name) { ::_putenv_s(name, ""); }
}  // namespace zorvel::test
