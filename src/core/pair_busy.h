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

}  // namespace core
