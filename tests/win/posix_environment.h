#pragma once

// The unit tests set and clear environment variables the POSIX way; Windows' C runtime has
// _putenv_s for both. Included ahead of the tests that need it, in the Windows test build only.
#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (overwrite == 0 && std::getenv(name) != nullptr) {
        return 0;
    }
    return _putenv_s(name, value);
}

// An empty value removes the variable from the C runtime's environment.
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
