#include "engine/pending_output.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/fatal.h"

namespace vrx {

void refuse_folder_output(const std::string& target) {
    // A folder can't be replaced by a file: found now, as a plain create
    // would, rather than after all the work.
    if (platform::is_folder(target))
        core::fail("\nError: " + target + ": the output is a folder\n", core::Fatal::Stream::err);
}

PendingOutput::PendingOutput(std::string target)
    : target_(std::move(target)), absolute_target_(platform::absolute_path(target_)) {
    refuse_folder_output(target_);
    auto file = platform::create_temp_beside(target_);
    if (!file) core::fatal_error(target_);
    file_ = std::move(*file);
    temp_ = file_.path();
    // A failed write names the output the user asked for.
    file_.name_in_messages(target_);
}

PendingOutput::~PendingOutput() {
    if (committed_) return;
    file_.close();
    platform::remove_file(temp_);
    platform::forget_temp(temp_);
}

void commit_outputs(std::initializer_list<PendingOutput*> outputs,
                    const std::function<void()>& before_renames) {
    std::vector<PendingOutput*> list;
    for (PendingOutput* out : outputs)
        if (out) list.push_back(out);
    for (PendingOutput* out : list) {
        if (!out->file_.sync()) core::fatal_error(out->target_);
        if (!out->file_.close()) core::fatal_error(out->target_);
    }
    // No two files can be replaced at once: a hard kill between the renames
    // leaves the first outputs new and the last old. The caller orders them.
    platform::InterruptHold hold;
    // Should a later rename fail, the outputs already in place get their old
    // files back, through second names made before any rename.
    std::vector<bool> existed(list.size());
    std::vector<std::optional<std::string>> old(list.size());
    for (size_t k = 0; k + 1 < list.size(); ++k) {
        existed[k] = platform::path_exists(list[k]->absolute_target_);
        if (existed[k]) old[k] = platform::link_beside(list[k]->absolute_target_);
    }
    if (before_renames) before_renames();
    for (size_t k = 0; k < list.size(); ++k) {
        PendingOutput& out = *list[k];
        if (!platform::replace_file(out.temp_, out.absolute_target_)) {
            std::string text =
                "\nError: " + out.target_ + ": " + platform::last_error_text() + "\n";
            for (size_t j = 0; j < k; ++j) {
                if (old[j] && platform::replace_file(*old[j], list[j]->absolute_target_))
                    old[j].reset();
                else if (!existed[j])
                    platform::remove_file(list[j]->absolute_target_);
                else if (old[j])  // kept, not removed: it is the only copy of the old file
                    text += "\nAlert: " + list[j]->target_ + " is the new one; its old file is " +
                            *std::exchange(old[j], std::nullopt) + "\n";
                else  // a volume without hard links: no second name was made
                    text += "\nAlert: " + list[j]->target_ +
                            " is the new one and its old file could not be kept\n";
            }
            for (const auto& name : old)
                if (name) platform::remove_file(*name);
            core::fail(text, core::Fatal::Stream::err);
        }
        out.committed_ = true;
        platform::forget_temp(out.temp_);
    }
    for (const auto& name : old)
        if (name) platform::remove_file(*name);
}

}  // namespace vrx
