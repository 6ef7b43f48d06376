// The staging list: the files found under ICLO_TMP, in scan order, and what
// the run learns of each on its way into the pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/output.h"
#include "format/format.h"
#include "platform/platform.h"

namespace patch {

// One file found under the staging folder.
struct StagedFile {
    std::string name;        // stored name: relative to ICLO_TMP, backslash separators
    std::string disk;        // path from the game folder, platform separators
    format::Bytes masked;    // name under the UTF-16 mask, as the new entry stores it
    uint32_t container = 0;  // size of its lone container, once made
    std::string work;        // its files in the work folder, without extension
};

// Gives the path where the child writes the staged file's lone container.
inline std::string container_path(const StagedFile& file) {
    return file.work + ".dat";
}

// append_container gives this back: where a staged file's container went in
// the pack, for its new entry.
struct ImportResult {
    uint32_t size = 0;   // container bytes
    uint32_t next = 0;   // next free chunk
    uint32_t count = 0;  // chunk records written
};

// scan_staging gives this back.
struct StagingScan {
    bool found = false;             // there is an ICLO_TMP
    std::vector<StagedFile> files;  // in scan order
};

// Collects the files under ICLO_TMP (depth first, names sorted byte-wise)
// and prints the folder tag line for each sub-folder; changes nothing there.
// A link to a folder, anything that is neither file nor folder, and a
// container an earlier run left beside its file are left out, each with an
// "\nAlert: ..." line on the error stream. Throws when ICLO_TMP is a link or
// can't be listed.
StagingScan scan_staging(const core::Output& output);

// Tells whether name is where earlier runs wrote the container of a file
// staged beside it: that file's name and ".dat". siblings are sorted by name.
bool is_container_path(const std::string& name, const std::vector<platform::DirEntry>& siblings);

// Says why a staged file is taken for a container left by an earlier run
// (it is a container path, and it is empty or opens with the magic), or
// gives nullptr: then it is a resource like any other.
const char* leftover_reason(const std::string& name, const std::string& disk_path,
                            const std::vector<platform::DirEntry>& siblings);

// Gives each staged file its masked name; stops on a name that an entry
// can't store.
void mask_names(std::vector<StagedFile>& staged);

// Prints the alert of a run that finds nothing to import, which says where
// files are staged.
void say_nothing_to_import(const core::Output& output, bool staging_found);

}  // namespace patch
