#include "archive_tool/pending_output.h"

#include "core/fatal.h"

namespace vrx {

PendingOutput::PendingOutput(std::string target)
    : target_(std::move(target)), absolute_target_(platform::absolute_path(target_)) {
    // A folder can't be replaced by a file: found now, as a plain create
    // would, rather than after all the work.
    if (platform::is_folder(target_))
        core::fail("\nError: " + target_ + ": the output is a folder\n", core::Fatal::Stream::err);
    auto file = platform::create_temp_beside(target_);
    if (!file) core::fatal_error(target_);
    file_ = std::move(*file);
    temp_ = file_.path();
}

PendingOutput::~PendingOutput() {
    if (committed_) return;
    file_.close();
    platform::remove_file(temp_);
    platform::forget_temp(temp_);
}

void commit_outputs(std::initializer_list<PendingOutput*> outputs) {
    for (PendingOutput* out : outputs) {
        if (!out) continue;
        if (!out->file_.sync()) core::fatal_error(out->target_);
        if (!out->file_.close()) core::fatal_error(out->target_);
    }
    // No two files can be replaced at once: a hard kill between the renames
    // leaves the first output new and the second old. The caller orders them.
    platform::InterruptHold hold;
    for (PendingOutput* out : outputs) {
        if (!out) continue;
        if (!platform::replace_file(out->temp_, out->absolute_target_))
            core::fatal_error(out->target_);
        out->committed_ = true;
        platform::forget_temp(out->temp_);
    }
}

}  // namespace vrx
