/*
 * Checks how errors are worded: words::word turns a core::Error, a kind with facts such as paths,
 * numbers and a reason, into a core::Fatal with the finished text and the stream it belongs on.
 * One table pairs a sample error of each kind with its exact result, and the first test walks it,
 * taking a row's index as the kind's expected enum value. The table's order is therefore part of
 * the check, and a new kind needs its row at the matching place. The second test covers an error
 * that carries further errors, whose texts follow its own.
 */
#include "words/words.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Kind = core::ErrorKind;
using Stream = core::Fatal::Stream;

// One row: the error handed to word() and what must come back. The text is compared whole, so its
// leading and closing newlines count.
struct Worded {
    core::Error error;
    std::string text;
    Stream stream;
};

// Every kind once, in the order of the enumeration, with the message the
// user sees for sample facts. Numbers past 32 bits show the casts that the
// messages of short reads and overrun chains make.
std::vector<Worded> every_kind() {
    // The system's text for ENOMEM differs between platforms, so the expected message is built
    // from strerror at run time.
    const std::string no_memory = std::strerror(ENOMEM);
    // In input_incomplete 2^32 + 14 prints as 14, its low 32 bits, and in chain_overrun 0x80000000
    // prints as -2147483648, read as a signed 32-bit number. file_too_big shows its 4294967296
    // whole. pair_busy carries the writer as its enum value plus one. step_failed stands apart:
    // its text has no leading newline and no "Error:".
    return {
        {{.kind = Kind::system, .path = "a.zdx", .reason = "gone"},
         "\nError: a.zdx: gone\n",
         Stream::err},
        {{.kind = Kind::out_of_memory}, "\nError: " + no_memory + "\n", Stream::err},
        {{.kind = Kind::write_failed, .path = "New.vrx", .reason = "No space left on device"},
         "\nError: New.vrx: No space left on device\n",
         Stream::err},
        {{.kind = Kind::input_incomplete, .first = 0x100000000ull + 14},
         "\nError: incomplete input file, can't read 14 bytes\n",
         Stream::out},
        {{.kind = Kind::output_short, .first = 6},
         "\nError: impossible to write 6 bytes\n",
         Stream::out},
        {{.kind = Kind::file_too_big, .path = "d/big.bin", .first = 4294967296},
         "\nError: the file d/big.bin is too big to be stored (4294967296 bytes)\n",
         Stream::out},
        {{.kind = Kind::pack_full, .path = "d/x.bin"},
         "\nError: the pack can't hold d/x.bin: its chunks would lie beyond 4 GiB, where readers "
         "can't reach them\n",
         Stream::out},
        {{.kind = Kind::compacted_pack_full, .path = "d\\x.bin"},
         "\nError: the compacted pack can't hold d\\x.bin: its chunks would lie beyond 4 GiB, "
         "where readers can't reach them\n",
         Stream::out},
        {{.kind = Kind::name_too_long},
         "\nError: the input filename is longer than how much supported\n",
         Stream::out},
        {{.kind = Kind::name_too_long_utf8},
         "\nError: the input filename is longer than 255 bytes in UTF-8\n",
         Stream::out},
        {{.kind = Kind::chunk_size_zero},
         "\nError: the ZDX archive gives a chunk size of 0\n",
         Stream::out},
        {{.kind = Kind::entry_too_large, .path = "e", .first = 512, .second = 2147483136},
         "\nError: the entry e is too large (chunk size 512, stored size 2147483136)\n",
         Stream::out},
        {{.kind = Kind::entry_chunks_short, .path = "e", .first = 1024, .second = 1500},
         "\nError: the chunks of e hold fewer bytes (1024) than its stored size (1500)\n",
         Stream::out},
        {{.kind = Kind::entry_beyond_pack, .path = "e", .first = 9000, .second = 4096},
         "\nError: the entry e claims 9000 bytes, more than the whole pack holds (4096)\n",
         Stream::out},
        {{.kind = Kind::chain_overrun, .first = 0x80000000ull, .second = 1000},
         "\nError: the data to read (-2147483648) is bigger than how much expected (1000)\n",
         Stream::out},
        {{.kind = Kind::chunk_unreachable, .path = "e", .first = 8388608},
         "\nError: the chunk 8388608 of e would begin beyond 4 GiB in the pack\n",
         Stream::out},
        {{.kind = Kind::codec_setup}, "\nError: zlib initialization error\n", Stream::out},
        {{.kind = Kind::codec_overflow},
         "\nError: the compressed data does not fit in its container\n",
         Stream::out},
        {{.kind = Kind::codec_invalid}, "\nError: invalid compression\n", Stream::out},
        {{.kind = Kind::codec_too_large, .first = 2147483648, .second = 2147483647},
         "\nError: the container holds 2147483648 raw bytes, more than the 2147483647 that can "
         "be decoded in one piece\n",
         Stream::out},
        {{.kind = Kind::codec_stream, .code = -3},
         "\nError: the compressed zlib/deflate input is wrong or incomplete (-3)\n",
         Stream::out},
        {{.kind = Kind::output_is_folder, .path = "New.vrx"},
         "\nError: New.vrx: the output is a folder\n",
         Stream::err},
        {{.kind = Kind::pair_busy,
          .path = "p.vrx",
          .first = 1 + static_cast<uint64_t>(platform::Writer::patch)},
         "\nError: p.vrx: another vrxpatch is patching this pair; run again when it has ended\n",
         Stream::err},
        {{.kind = Kind::pair_keeps_changing, .path = "p.vrx"},
         "\nError: p.vrx: it keeps changing\n",
         Stream::err},
        {{.kind = Kind::old_output_kept, .path = "p.vrx", .other = "p.vrx.tmp-1"},
         "\nAlert: p.vrx is the new one; its old file is p.vrx.tmp-1\n",
         Stream::err},
        {{.kind = Kind::old_output_lost, .path = "p.vrx"},
         "\nAlert: p.vrx is the new one and its old file could not be kept\n",
         Stream::err},
        {{.kind = Kind::step_failed,
          .path = "ResBank.zdx.new",
          .other = "rename",
          .reason = "busy"},
         "rename ResBank.zdx.new: busy\n",
         Stream::err},
    };
}

TEST(Words, EveryKindHasItsTextAndStream) {
    const std::vector<Worded> cases = every_kind();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Worded& c = cases[i];
        // A failed EXPECT doesn't end the loop, so one run reports each wrong row, named by its
        // expected text.
        SCOPED_TRACE(c.text);
        // In enumeration order, so that a kind left out of the table shows.
        EXPECT_EQ(static_cast<size_t>(c.error.kind), i);
        const core::Fatal worded = words::word(c.error);
        EXPECT_EQ(worded.text, c.text);
        EXPECT_EQ(worded.stream, c.stream);
    }
    // Past the last kind, no words: a kind added without a row fails here.
    const auto past = static_cast<Kind>(cases.size());
    // Rows are numbered from 0, so the table's size is the first value without a row. word() must
    // answer even that with a general text.
    EXPECT_EQ(words::word({.kind = past}).text, "\nError: unknown failure\n");
}

// What a commit's rollback could not give back is told behind the failed
// rename, in the order of the outputs.
TEST(Words, FollowUpsAreWordedBehindTheError) {
    // This error and both follow-ups are of kinds worded for err; the Fatal has a single stream
    // for the joined text.
    core::Error error{.kind = Kind::system, .path = "p.zdx", .reason = "denied"};
    // Follow-ups are errors themselves, so each is worded from its own kind and facts, in the
    // order they were pushed.
    error.follow_ups.push_back(
        {.kind = Kind::old_output_kept, .path = "p.vrx", .other = "p.vrx.1"});
    error.follow_ups.push_back({.kind = Kind::old_output_lost, .path = "p.dat"});
    const core::Fatal fatal = words::word(error);
    EXPECT_EQ(fatal.stream, Stream::err);
    // The texts are joined with nothing added between them: the blank line before each alert comes
    // from its own leading newline.
    EXPECT_EQ(fatal.text,
              "\nError: p.zdx: denied\n"
              "\nAlert: p.vrx is the new one; its old file is p.vrx.1\n"
              "\nAlert: p.dat is the new one and its old file could not be kept\n");
}

}  // namespace
