/*
 * Puts an entry at the first gate that applies, testing options before the name, and words the
 * alert for the gates that refuse a name.
 */
#include "vrx/gate.h"

#include "format/format.h"
#include "platform/platform.h"
#include "vrx/console.h"

namespace vrx {

Gate decide(const RunOptions& options, const engine::StoredEntry& entry) {
    // With a filter set, a disabled entry drops out even when its name matches; without one it
    // passes on to the tests below.
    if (options.filter &&
        (entry.disabled || !wildcard_match(entry.name.c_str(), options.filter->c_str())))
        return Gate::filtered;
    // Tested before the disabled flag and the name, so -l and -0 also cover entries that could not
    // be written; given both, listing wins.
    if (options.list_only) return Gate::listed;
    if (options.dry_run) return Gate::dry_run;
    if (entry.disabled) return Gate::disabled;
    switch (format::name_fault(entry.name)) {
        case format::NameFault::outside:
            return Gate::outside;
        case format::NameFault::not_a_file:
            return Gate::not_a_file;
        case format::NameFault::none:
            break;
    }
    if (platform::name_reserved_by_system(entry.name)) return Gate::reserved;
    return Gate::write;
}

std::string gate_alert(Gate gate, const std::string& name) {
    switch (gate) {
        case Gate::outside:
            return "\nAlert: the file name " + name +
                   " points outside the output folder, skipped\n";
        case Gate::not_a_file:
            return "\nAlert: the name \"" + name + "\" can't be a file name, skipped\n";
        case Gate::reserved:
            // The gate carries no reason, so the name is looked up again for its text.
            return "\nAlert: the file name " + name + " " +
                   platform::name_reserved_by_system(name).value_or("") + ", skipped\n";
        case Gate::filtered:
        case Gate::listed:
        case Gate::disabled:
        case Gate::dry_run:
        case Gate::write:
            break;
    }
    return {};
}

}  // namespace vrx
