#include "engine/pending_output.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/fatal.h"

namespace engine {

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

namespace {

// One output of each folder: syncing its folder makes the renames of all
// the outputs there durable.
std::vector<std::string> one_per_folder(const std::vector<PendingOutput*>& list) {
    std::vector<std::string> paths;
    const auto folder = [](const std::string& path) {
        return path.substr(0, path.size() - platform::base_name(path).size());
    };
    for (const PendingOutput* out : list) {
        const std::string& path = out->absolute_target();
        if (std::none_of(paths.begin(), paths.end(),
                         [&](const std::string& p) { return folder(p) == folder(path); }))
            paths.push_back(path);
    }
    return paths;
}

// Makes the renames durable, once all are done.
void sync_folders(const std::vector<std::string>& paths, bool sync) {
    if (!sync) return;
    for (const std::string& path : paths) platform::sync_folder_of(path);
}

void remove_second_names(std::vector<std::optional<std::string>>& old) {
    for (auto& name : old) {
        if (!name) continue;
        platform::remove_file(*name);
        platform::forget_temp(*name);
        name.reset();
    }
}

}  // namespace

void commit_outputs(std::initializer_list<PendingOutput*> outputs, bool sync,
                    const std::function<void()>& before_renames,
                    const std::function<void()>& before_rollback) {
    std::vector<PendingOutput*> list;
    for (PendingOutput* out : outputs)
        if (out) list.push_back(out);
    for (PendingOutput* out : list) {
        if (sync && !out->file_.sync()) core::fatal_error(out->target_);
        if (!out->file_.close()) core::fatal_error(out->target_);
    }
    const std::vector<std::string> folders = one_per_folder(list);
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
    // The renames follow each other with nothing between them (no sync):
    // the window a hard kill can leave a mixed set of outputs in is as
    // narrow as the system makes it.
    for (size_t k = 0; k < list.size(); ++k) {
        PendingOutput& out = *list[k];
        if (!platform::replace_file(out.temp_, out.absolute_target_)) {
            std::string text =
                "\nError: " + out.target_ + ": " + platform::last_error_text() + "\n";
            if (k > 0 && before_rollback) before_rollback();
            for (size_t j = 0; j < k; ++j) {
                platform::forget_temp(list[j]->temp_);  // renamed away
                if (old[j] && platform::replace_file(*old[j], list[j]->absolute_target_)) {
                    platform::forget_temp(*old[j]);
                    old[j].reset();
                } else if (!existed[j]) {
                    platform::remove_file(list[j]->absolute_target_);
                } else if (old[j]) {
                    // Kept, not removed, not even by an interrupt: it is the
                    // only copy of the old file.
                    platform::forget_temp(*old[j]);
                    text += "\nAlert: " + list[j]->target_ + " is the new one; its old file is " +
                            *std::exchange(old[j], std::nullopt) + "\n";
                } else {  // a volume without hard links: no second name was made
                    text += "\nAlert: " + list[j]->target_ +
                            " is the new one and its old file could not be kept\n";
                }
            }
            remove_second_names(old);
            sync_folders(folders, sync);
            core::fail(text, core::Fatal::Stream::err);
        }
        out.committed_ = true;
    }
    for (PendingOutput* out : list) platform::forget_temp(out->temp_);
    sync_folders(folders, sync);
    remove_second_names(old);
}

}  // namespace engine
