// Fixtures of the importer's unit tests: a run context whose two streams are
// captured, and a small index laid out in memory.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "format/format.h"
#include "test_support.h"
#include "vrxpatch/importer.h"

namespace test {

// A context whose tagged and progress lines land in temporary files.
struct CapturedContext {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out{test::temp_file(), &std::fclose};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err{test::temp_file(), &std::fclose};
    patch::PatchContext ctx;

    CapturedContext() {
        ctx.out = out.get();
        ctx.err = err.get();
    }

    std::string out_text() { return test::text_of(out.get()); }
};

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
    return {name, "", utf16_name(name), 0, ""};
}

}  // namespace test
