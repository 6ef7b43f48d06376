/*
 * Turns error values into the text a user reads and picks the output stream for it. An error goes
 * through word, which has word_alone word it and then each of its follow-ups; word_alone words
 * some kinds itself for standard error and leaves the rest to out_text for standard output. What
 * an error's first, second, other and code mean depends on its kind, so each case reads them its
 * own way. The remaining functions build sentences or parts of them from plain values. Nothing
 * here prints or keeps state, so calls need no order.
 */
#include "words/words.h"

#include <string>

namespace words {

namespace {

// The holder travels in a plain number: 0 means not known, and any other value is the Writer plus
// one, so that the Writer with value 0 can be told from none. A fact of 1 gives that Writer.
std::optional<platform::Writer> holder_of(uint64_t fact) {
    if (fact == 0) return std::nullopt;
    return static_cast<platform::Writer>(fact - 1);
}

std::string number(uint64_t n) {
    return std::to_string(n);
}

// The pack's limit, the same for a rebuild's pack and a compaction's.
std::string beyond_reach(const std::string& pack, const std::string& path) {
    return "\nError: the " + pack + " can't hold " + path +
           ": its chunks would lie beyond 4 GiB, where readers can't reach them\n";
}

// The words of the kinds that stop the run on standard output.
std::string out_text(const core::Error& error) {
    using Kind = core::ErrorKind;
    const std::string& path = error.path;
    // There is no default, so a compiler that checks switches over enums can point out a kind
    // added without a case.
    switch (error.kind) {
        case Kind::input_incomplete:
            // The count as a 32-bit number, as every message of a short read gives it.
            return "\nError: incomplete input file, can't read " +
                   number(static_cast<uint32_t>(error.first)) + " bytes\n";
        // Cut to the low 32 bits like the short read above: a count of 4294967300 is printed as 4.
        case Kind::output_short:
            return "\nError: impossible to write " + number(static_cast<uint32_t>(error.first)) +
                   " bytes\n";
        // The size keeps all its 64 bits here, since a file beyond 4 GiB must show its real size.
        case Kind::file_too_big:
            return "\nError: the file " + path + " is too big to be stored (" +
                   number(error.first) + " bytes)\n";
        case Kind::pack_full:
            return beyond_reach("pack", path);
        case Kind::compacted_pack_full:
            return beyond_reach("compacted pack", path);
        case Kind::name_too_long:
            return "\nError: the input filename is longer than how much supported\n";
        case Kind::name_too_long_utf8:
            return "\nError: the input filename is longer than 255 bytes in UTF-8\n";
        case Kind::chunk_size_zero:
            return "\nError: the ZDX archive gives a chunk size of 0\n";
        case Kind::entry_too_large:
            return "\nError: the entry " + path + " is too large (chunk size " +
                   number(error.first) + ", stored size " + number(error.second) + ")\n";
        case Kind::entry_chunks_short:
            return "\nError: the chunks of " + path + " hold fewer bytes (" + number(error.first) +
                   ") than its stored size (" + number(error.second) + ")\n";
        case Kind::entry_beyond_pack:
            return "\nError: the entry " + path + " claims " + number(error.first) +
                   " bytes, more than the whole pack holds (" + number(error.second) + ")\n";
        // For example, a first of 2147483648 is printed as -2147483648.
        case Kind::chain_overrun:
            // Both as signed 32-bit numbers, which a chain past 2 GiB wraps.
            return "\nError: the data to read (" +
                   std::to_string(static_cast<int32_t>(error.first)) +
                   ") is bigger than how much expected (" +
                   std::to_string(static_cast<int32_t>(error.second)) + ")\n";
        case Kind::chunk_unreachable:
            return "\nError: the chunk " + number(error.first) + " of " + path +
                   " would begin beyond 4 GiB in the pack\n";
        case Kind::codec_setup:
            return "\nError: zlib initialization error\n";
        case Kind::codec_overflow:
            return "\nError: the compressed data does not fit in its container\n";
        case Kind::codec_invalid:
            return "\nError: invalid compression\n";
        // first is the raw size the container claims and second the limit, such as 2147483648
        // against 2147483647.
        case Kind::codec_too_large:
            return "\nError: the container holds " + number(error.first) +
                   " raw bytes, more than the " + number(error.second) +
                   " that can be decoded in one piece\n";
        // code is zlib's own status and is signed, such as -3 for a data error.
        case Kind::codec_stream:
            return "\nError: the compressed zlib/deflate input is wrong or incomplete (" +
                   std::to_string(error.code) + ")\n";
        // word_alone words these itself and never passes them on; they are listed only to keep the
        // switch complete, and would get the fallback text below.
        case Kind::system:
        case Kind::out_of_memory:
        case Kind::write_failed:
        case Kind::output_is_folder:
        case Kind::pair_busy:
        case Kind::pair_keeps_changing:
        case Kind::old_output_kept:
        case Kind::old_output_lost:
        case Kind::step_failed:
            break;
    }
    return "\nError: unknown failure\n";
}

// The words of error itself, without its follow-ups.
core::Fatal word_alone(const core::Error& error) {
    using Kind = core::ErrorKind;
    constexpr auto err = core::Fatal::Stream::err;
    switch (error.kind) {
        case Kind::system:
        case Kind::write_failed:
            return {core::system_error_text(error.path, error.reason), err};
        case Kind::out_of_memory:
            return {core::out_of_memory_text(), err};
        case Kind::output_is_folder:
            return {"\nError: " + error.path + ": the output is a folder\n", err};
        // first is no count here but the holder as holder_of decodes it.
        case Kind::pair_busy:
            return {"\nError: " + error.path + ": " + pair_busy_text(holder_of(error.first)) + "\n",
                    err};
        case Kind::pair_keeps_changing:
            return {"\nError: " + error.path + ": it keeps changing\n", err};
        case Kind::old_output_kept:
            return {
                "\nAlert: " + error.path + " is the new one; its old file is " + error.other + "\n",
                err};
        case Kind::old_output_lost:
            return {
                "\nAlert: " + error.path + " is the new one and its old file could not be kept\n",
                err};
        // The only text here without a leading blank line and label: other "a", path "b" and
        // reason "c" give "a b: c".
        case Kind::step_failed:
            return {error.other + " " + error.path + ": " + error.reason + "\n", err};
        // A kind without a case above ends up here and so on standard output; one that must go to
        // standard error needs its own case in this switch.
        default:
            return {out_text(error), core::Fatal::Stream::out};
    }
}

}  // namespace

// The first error alone decides the stream. Follow-ups add only their text, in their order, and
// their own follow-ups are not walked.
core::Fatal word(const core::Error& error) {
    core::Fatal fatal = word_alone(error);
    for (const core::Error& then : error.follow_ups) fatal.text += word_alone(then).text;
    return fatal;
}

// Returns a bare clause without path or line end, because callers put it in a frame of their own,
// as word_alone does. The holder is dereferenced only after the test for none.
std::string pair_busy_text(std::optional<platform::Writer> holder) {
    const char* who = !holder                              ? "another vrx or vrxpatch is writing"
                      : *holder == platform::Writer::patch ? "another vrxpatch is patching"
                                                           : "another vrx is rebuilding";
    return std::string(who) + " this pair; run again when it has ended";
}

std::optional<std::string> unreplaceable_text(const std::string& path, platform::Replaceable why) {
    switch (why) {
        case platform::Replaceable::yes:
            return std::nullopt;
        case platform::Replaceable::held:
            return path + " is open in another program (is the game running?); nothing was changed";
        // Leaves the switch for the longer text below.
        case platform::Replaceable::read_only:
            break;
    }
    // Quotes go only into the attrib command, so that a path with a space stays one argument when
    // the command is typed; the sentence itself opens with the bare path.
    const std::string quoted = path.find(' ') == std::string::npos ? path : '"' + path + '"';
    return path + " is read-only: clear its read-only attribute (attrib -r " + quoted +
           ", or in its Properties) and run again; nothing was changed";
}

// The product is taken in 64 bits because record_size is 64 bits wide: 3000000 x 2000 gives
// 6000000000, which would wrap in 32 bits.
std::string pack_length_text(const std::string& pack, int64_t length, uint32_t chunk_total,
                             uint64_t record_size) {
    return pack + ": its length " + std::to_string(length) + " is not the index's chunk_total " +
           std::to_string(chunk_total) + " x " + std::to_string(record_size) + " = " +
           std::to_string(chunk_total * record_size) +
           ": the pack and the index may not belong together";
}

std::string leftovers_text(const std::vector<std::string>& leftovers) {
    // An empty result lets a caller append this text without testing for leftovers first.
    if (leftovers.empty()) return "";
    std::string names;
    for (size_t i = 0; i < leftovers.size(); ++i) {
        // The separator goes before each name but the first, and the last one gets the "and": A,
        // B, C become "A, B and C", and two names have no comma.
        if (i > 0) names += i + 1 == leftovers.size() ? " and " : ", ";
        names += leftovers[i];
    }
    // Starts with a semicolon because it continues a sentence of the caller's, whose subject "it"
    // refers to.
    return "; a rebuild that was stopped left " + names + " beside it";
}

}  // namespace words
