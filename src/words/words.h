// The words of both programs for what went wrong below them: every error
// value gets its text and its stream here, and nowhere below. The pieces
// that both programs also say in a frame of their own come with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fatal.h"
#include "platform/platform.h"

namespace words {

// The message of error, as the program prints it before ending with status 1.
core::Fatal word(const core::Error& error);

// What a writer kept out of a pair is told: the holder's kind when its mark
// showed; without it, either kind.
std::string pair_busy_text(std::optional<platform::Writer> holder);

// Why a writer can't replace the file at path, by what platform::replaceable
// found, or nullopt when nothing stands in the way.
std::optional<std::string> unreplaceable_text(const std::string& path, platform::Replaceable why);

// "<pack>: its length L is not the index's chunk_total N x R = E: the pack
// and the index may not belong together".
std::string pack_length_text(const std::string& pack, int64_t length, uint32_t chunk_total,
                             uint64_t record_size);

// "; a rebuild that was stopped left A and B beside it", or "" for none.
std::string leftovers_text(const std::vector<std::string>& leftovers);

}  // namespace words
