// Where vrx talks to the user: its lines, the overwrite question and the
// name filter.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace vrx {

// Where the run talks: standard streams in the program, files in tests.
struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    // printf to out.
    void say(const char* format, ...) const VRX_PRINTF_FORMAT(2, 3);
};

// Whether the name matches the pattern: '*' any run, '?' one byte, A-Z
// folded to a-z.
bool wildcard_match(const char* name, const char* pattern);

// Asks before the existing file at path is replaced; true to go on. The
// answer a sets overwrite_all, which silences every later question.
bool confirm_overwrite(const Console& console, bool& overwrite_all, const std::string& path);

// The question itself, for a path known to exist; true to go on.
bool ask_overwrite(const Console& console, bool& overwrite_all, const std::string& path);

}  // namespace vrx
