// Fixtures of the importer's unit tests: an index patch and a staging list
// whose output's two streams are captured, and a small index laid out in
// memory.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/output.h"
#include "format/format.h"
#include "test_support.h"
#include "vrxpatch/game_folder.h"
#include "vrxpatch/index_patch.h"
#include "vrxpatch/staging.h"

namespace test {

// The index patch and staging list of a run whose tagged and progress lines
// land in temporary files.
struct CapturedRun {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out{test::temp_file(), &std::fclose};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err{test::temp_file(), &std::fclose};
    core::Output output;
    patch::IndexPatch index;
    Bytes file;  // the index file, when the test lays it here
    std::vector<patch::StagedFile> staged;

    CapturedRun() {
        output.out = out.get();
        output.err = err.get();
    }

    std::string out_text() { return test::text_of(out.get()); }
};

inline Bytes utf16_name(std::string_view name) {
    return *format::mask_name_utf16(name);
}

// Loads an index held by the caller into the patch and walks it, as the run
// does after opening it.
inline void load_index(patch::IndexPatch& patched, const Bytes& index) {
    patch::load_index(patched, index);
    patch::walk_index(patched);
}
void load_index(patch::IndexPatch& patched, Bytes&& index) = delete;

// The bytes of the patched index, read whole.
inline Bytes patched_bytes(patch::IndexPatch& patched) {
    Bytes bytes(patched.patched_length);
    patch::patched(patched).read_at(0, bytes.data(), bytes.size());
    return bytes;
}

// The counted entries of the patched index; disabled names keep their
// length, so they walk the same all along.
inline std::vector<format::EntryLocation> entries_of(patch::IndexPatch& patched) {
    return format::walk_entries(patched_bytes(patched), patched.header.file_count).value();
}

inline patch::StagedFile staged(const std::string& name) {
    return {name, "", utf16_name(name), 0, ""};
}

}  // namespace test
