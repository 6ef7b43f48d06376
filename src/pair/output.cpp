#include "pair/output.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pair/step_error.h"

namespace pair {

void refuse_folder_output(const std::string& target) {
    // A folder can't be replaced by a file: found now, as a plain create
    // would, rather than after all the work.
    if (platform::is_folder(target))
        core::raise({.kind = core::ErrorKind::output_is_folder, .path = target});
}

Output::Output(std::string target)
    : target_(std::move(target)), place_(platform::absolute_path(target_)) {
    refuse_folder_output(target_);
    auto file = platform::create_temp_beside(target_);
    if (!file) core::raise_system(target_);
    file_ = std::move(*file);
    temp_ = file_.path();
    // A failed write names the output the user asked for.
    file_.name_in_messages(target_);
}

Output::Output(std::string target, std::string temp)
    : target_(std::move(target)), place_(target_), temp_(std::move(temp)), named_(true) {
    // Left by a run that was killed; created anew, never written through.
    if (platform::entry_exists(temp_) && !platform::remove_file(temp_))
        core::raise(step_error(temp_, "remove"));
    auto file = platform::File::open(temp_, platform::File::Mode::create_new);
    if (!file) core::raise(step_error(temp_, "create"));
    file_ = std::move(*file);
}

Output::~Output() {
    if (committed_) return;
    file_.close();
    platform::remove_file(temp_);
    platform::forget_temp(temp_);
}

namespace {

// One output of each folder: syncing its folder makes the renames of all
// the outputs there durable.
std::vector<std::string> one_per_folder(const std::vector<Output*>& list) {
    std::vector<std::string> paths;
    for (const Output* out : list) {
        const std::string& path = out->absolute_target();
        if (std::none_of(paths.begin(), paths.end(), [&](const std::string& p) {
                return platform::folder_part(p) == platform::folder_part(path);
            }))
            paths.push_back(path);
    }
    return paths;
}

// Makes the renames durable, once all are done.
void sync_folders(bool sync, const std::vector<std::string>& paths) {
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

void commit(std::initializer_list<Output*> outputs, const CommitSteps& steps) {
    std::vector<Output*> list;
    for (Output* out : outputs)
        if (out) list.push_back(out);
    // The caller's own temp names fail as the caller's own files do: a sync
    // or a close that fails is a write that did not reach the disk.
    const auto raise_write = [](const Output& out) {
        if (out.named_) core::raise(step_error(out.temp_, "write"));
        core::raise_write_failed(out.target_);
    };
    for (Output* out : list) {
        if (steps.sync && !out->file_.sync()) raise_write(*out);
        if (!out->file_.close()) raise_write(*out);
    }
    const std::vector<std::string> folders = one_per_folder(list);
    // No two files can be replaced at once: a hard kill between the renames
    // leaves the first outputs new and the last old. The caller orders them.
    // An interrupt waits too, when it would remove a temp file meanwhile.
    std::optional<platform::InterruptHold> hold;
    if (std::any_of(list.begin(), list.end(), [](const Output* out) { return !out->named_; }))
        hold.emplace();
    // Should a later rename fail, the outputs already in place get their old
    // files back, through second names made before any rename.
    std::vector<bool> existed(list.size());
    std::vector<std::optional<std::string>> old(list.size());
    for (size_t k = 0; k + 1 < list.size(); ++k) {
        existed[k] = platform::path_exists(list[k]->place_);
        if (existed[k]) old[k] = platform::link_beside(list[k]->place_);
    }
    if (steps.before_renames) steps.before_renames();
    // The renames follow each other with nothing between them (no sync):
    // the window a hard kill can leave a mixed set of outputs in is as
    // narrow as the system makes it.
    for (size_t k = 0; k < list.size(); ++k) {
        Output& out = *list[k];
        if (platform::replace_file(out.temp_, out.place_)) {
            out.committed_ = true;
            continue;
        }
        core::Error error = out.named_ ? step_error(out.temp_, "rename")
                                       : core::Error{.kind = core::ErrorKind::system,
                                                     .path = out.target_,
                                                     .reason = platform::last_error_text()};
        if (k > 0 && steps.before_rollback) steps.before_rollback();
        for (size_t j = 0; j < k; ++j) {
            Output& done = *list[j];
            platform::forget_temp(done.temp_);  // renamed away
            if (old[j] && platform::replace_file(*old[j], done.place_)) {
                platform::forget_temp(*old[j]);
                old[j].reset();
            } else if (!existed[j]) {
                platform::remove_file(done.place_);
            } else if (old[j]) {
                // Kept, not removed, not even by an interrupt: it is the
                // only copy of the old file.
                platform::forget_temp(*old[j]);
                error.follow_ups.push_back({.kind = core::ErrorKind::old_output_kept,
                                            .path = done.target_,
                                            .other = *std::exchange(old[j], std::nullopt)});
            } else {  // a volume without hard links: no second name was made
                error.follow_ups.push_back(
                    {.kind = core::ErrorKind::old_output_lost, .path = done.target_});
            }
        }
        remove_second_names(old);
        sync_folders(steps.sync, folders);
        core::raise(std::move(error));
    }
    for (Output* out : list) platform::forget_temp(out->temp_);
    sync_folders(steps.sync, folders);
    remove_second_names(old);
}

}  // namespace pair
