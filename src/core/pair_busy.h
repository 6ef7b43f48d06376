// What a writer kept out of a pair says, in the words of both programs.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace core {

// The holder's kind when its mark showed; without it, either kind.
inline std::string pair_busy_text(std::optional<platform::Writer> holder) {
    const char* who = !holder                              ? "another vrx or vrxpatch is writing"
                      : *holder == platform::Writer::patch ? "another vrxpatch is patching"
                                                           : "another vrx is rebuilding";
    return std::string(who) + " this pair; run again when it has ended";
}

// Why a writer can't replace a file of the pair (and with in_place write it
// too), asked before it changes anything, or nullopt when nothing stands in
// the way: the game (or another program) holds it open, or it is read-only.
inline std::optional<std::string> unreplaceable_text(const std::string& path, bool in_place) {
    switch (platform::replaceable(path, in_place)) {
        case platform::Replaceable::yes:
            return std::nullopt;
        case platform::Replaceable::held:
            return path + " is open in another program (is the game running?); nothing was changed";
        case platform::Replaceable::read_only:
            break;
    }
    const std::string quoted = path.find(' ') == std::string::npos ? path : '"' + path + '"';
    return path + " is read-only: clear its read-only attribute (attrib -r " + quoted +
           ", or in its Properties) and run again; nothing was changed";
}

}  // namespace core
