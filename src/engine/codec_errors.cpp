/*
 * Turns a codec outcome into a view of its bytes or a raised core error; both directions share the
 * setup failure and differ in how they report the rest.
 */
#include "engine/codec_errors.h"

#include "core/buffer.h"
#include "core/error.h"

namespace engine {

namespace {
[[noreturn]] void setup_failed(const codec::Outcome& outcome) {
    // Exhausted memory is raised as its own error, so codec_setup stands for the other causes.
    if (outcome.out_of_memory()) core::raise_out_of_memory();
    core::raise({.kind = core::ErrorKind::codec_setup});
}
}  // namespace

std::span<const uint8_t> encoded_or_stop(const codec::Outcome& outcome) {
    switch (outcome.kind) {
        case codec::Outcome::Kind::ok:
            return outcome.bytes;
        case codec::Outcome::Kind::setup_failed:
            // No break is needed: setup_failed is noreturn, so control can't reach the cases
            // below.
            setup_failed(outcome);
        case codec::Outcome::Kind::not_a_container:
        case codec::Outcome::Kind::too_large:
        case codec::Outcome::Kind::stream_failed:
            break;
    }
    // The three kinds that break out above share this one error.
    core::raise({.kind = core::ErrorKind::codec_overflow});
}

std::span<const uint8_t> decoded_or_stop(const codec::Outcome& outcome) {
    switch (outcome.kind) {
        case codec::Outcome::Kind::ok:
            return outcome.bytes;
        case codec::Outcome::Kind::not_a_container:
            core::raise({.kind = core::ErrorKind::codec_invalid});
        case codec::Outcome::Kind::too_large:
            core::raise({.kind = core::ErrorKind::codec_too_large,
                         .first = outcome.raw_size,
                         .second = core::Buffer::kLimit});
        case codec::Outcome::Kind::setup_failed:
            setup_failed(outcome);
        case codec::Outcome::Kind::stream_failed:
            break;
    }
    // Of the kinds listed, only stream_failed breaks out to here, and its zlib code goes along.
    core::raise({.kind = core::ErrorKind::codec_stream, .code = outcome.zlib});
}

}  // namespace engine
