#include "engine/codec_errors.h"

#include <string>

#include "core/buffer.h"
#include "core/fatal.h"

namespace engine {

namespace {
[[noreturn]] void setup_failed(const codec::Outcome& outcome) {
    if (outcome.out_of_memory()) core::fatal_out_of_memory();
    core::fail("\nError: zlib initialization error\n");
}
}  // namespace

std::span<const uint8_t> encoded_or_stop(const codec::Outcome& outcome) {
    switch (outcome.kind) {
        case codec::Outcome::Kind::ok:
            return outcome.bytes;
        case codec::Outcome::Kind::setup_failed:
            setup_failed(outcome);
        case codec::Outcome::Kind::not_a_container:
        case codec::Outcome::Kind::too_large:
        case codec::Outcome::Kind::stream_failed:
            break;
    }
    core::fail("\nError: the compressed data does not fit in its container\n");
}

std::span<const uint8_t> decoded_or_stop(const codec::Outcome& outcome) {
    switch (outcome.kind) {
        case codec::Outcome::Kind::ok:
            return outcome.bytes;
        case codec::Outcome::Kind::not_a_container:
            core::fail("\nError: invalid compression\n");
        case codec::Outcome::Kind::too_large:
            core::fail("\nError: the container holds " + std::to_string(outcome.raw_size) +
                       " raw bytes, more than the " + std::to_string(core::Buffer::kLimit) +
                       " that can be decoded in one piece\n");
        case codec::Outcome::Kind::setup_failed:
            setup_failed(outcome);
        case codec::Outcome::Kind::stream_failed:
            break;
    }
    core::fail("\nError: the compressed zlib/deflate input is wrong or incomplete (" +
               std::to_string(outcome.zlib) + ")\n");
}

}  // namespace engine
