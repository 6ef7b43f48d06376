// What becomes of one stored file in a run of vrx, from its options and the
// entry's name, before anything is read from the pack.
#pragma once

#include <string>

#include "engine/entry_reader.h"
#include "vrx/command_line.h"

namespace vrx {

enum class Gate {
    filtered,    // the filter leaves it out: nothing is printed
    listed,      // -l: its line only
    disabled,    // its line, then nothing: a disabled entry is never written
    dry_run,     // its line, then gathered and decoded
    outside,     // its line and an alert: the name leaves the output folder
    not_a_file,  // its line and an alert: the name can't be a file
    reserved,    // its line and an alert: the system reads more than a name in it
    write,       // its line, then the file is made, and it is decoded and written
};
Gate decide(const RunOptions& options, const engine::StoredEntry& entry);
// Whether the gate prints the entry's line; whether the entry is decoded.
inline bool gate_lists(Gate gate) {
    return gate != Gate::filtered;
}
inline bool gate_decodes(Gate gate) {
    return gate == Gate::dry_run || gate == Gate::write;
}
// The alert line of a gate that has one for the entry's name, else "".
std::string gate_alert(Gate gate, const std::string& name);

}  // namespace vrx
