// A codec call's outcome as the engine takes it: its bytes, or the run
// stops with the error value of its failure.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec.h"

namespace engine {

// The container of an encoding, or the run stops with its error.
std::span<const uint8_t> encoded_or_stop(const codec::Outcome& outcome);
// The raw bytes of a decoding, or the run stops with its error.
std::span<const uint8_t> decoded_or_stop(const codec::Outcome& outcome);

}  // namespace engine
