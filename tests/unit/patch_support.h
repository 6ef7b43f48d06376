// Fixtures of the importer's unit tests: a run context whose two streams are
// captured, and a small index laid out in memory.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "format/format.h"
#include "patch_importer/importer.h"
#include "test_support.h"

namespace test {

// A context whose tagged and progress lines land in temporary files.
struct CapturedContext {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out{std::tmpfile(), &std::fclose};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err{std::tmpfile(), &std::fclose};
    patch::PatchContext ctx;

    CapturedContext() {
        ctx.out = out.get();
        ctx.err = err.get();
    }

    std::string out_text() { return test::text_of(out.get()); }
};

// One entry of a fixture index: its stored name bytes and its body.
struct FixtureEntry {
    Bytes name;  // masked, terminator included
    format::EntryBody body;
};

// Header and entries back to back, then tail bytes of 0xFF.
inline Bytes index_of(const std::vector<FixtureEntry>& entries, size_t tail = 0) {
    format::IndexHeader header;
    header.version = 1;
    header.chunk_size = 512;
    header.file_count = static_cast<uint32_t>(entries.size());
    const auto head = header.bytes();
    Bytes out(head.begin(), head.end());
    for (const FixtureEntry& e : entries) {
        out.insert(out.end(), e.name.begin(), e.name.end());
        const auto body = e.body.bytes();
        out.insert(out.end(), body.begin(), body.end());
    }
    out.insert(out.end(), tail, format::kReserveByte);
    return out;
}

inline Bytes utf16_name(std::string_view name) {
    return *format::mask_name_utf16(name);
}

// Loads an index into the context as the run does after reading it.
inline void load_index(patch::PatchContext& ctx, Bytes index) {
    ctx.index_copy = std::move(index);
    ctx.file_count = format::IndexHeader::parse(ctx.index_copy.data()).file_count;
    patch::walk_index(ctx);
}

inline patch::StagedFile staged(const std::string& name) {
    return {name, "", utf16_name(name), 0};
}

}  // namespace test
