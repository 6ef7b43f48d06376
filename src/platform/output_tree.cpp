// Extraction's output tree and its files, the same on every system: the
// walk down a path and the folders it keeps, and a file's making, its
// retries, its place on the interrupt list and its putting in place, over
// the system's calls of file_internal.h. Nothing on the way is followed
// through a link.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/file_internal.h"
#include "platform/platform.h"
#include "text/text.h"

namespace platform {

namespace {

// Past the limit, the folders off path's way are let go: entries come
// folder by folder, so few are met again. Keys are folder paths (a/b, or
// a\b as the path gives them).
template <class Folders>
void forget_folders_off(Folders& folders, const std::string& path) {
    if (folders.size() < detail::kOpenFolders) return;
    std::erase_if(folders, [&](const auto& entry) {
        const std::string& key = entry.first;
        return !(path.size() > key.size() && path.compare(0, key.size(), key) == 0 &&
                 (path[key.size()] == '/' || path[key.size()] == '\\'));
    });
}

// The temporary files that killed runs left beside leaf, plain files only
// (no link); a folder this run made holds none.
void remove_left_temps(OutputFolder& folder, std::string_view leaf) {
    if (folder.made) return;
    const auto names = folder.left.take_beside(leaf, [&](detail::LeftTemps& left) {
        detail::list_names_in(folder, [&](std::string_view entry) {
            if (!detail::left_by_dead_writer(entry)) return;
            std::string name = detail::name_in(folder, entry);
            if (detail::is_plain_file_in(folder, name))
                left.add(*temp_target_name(entry), std::move(name));
        });
    });
    for (const std::string& name : names) {
        detail::fault_point();
        detail::remove_in(folder, name);
    }
}

}  // namespace

struct OutputFile::Unplaced {
    std::shared_ptr<OutputFolder> folder;  // held until the file is in place or gone
    std::string name;                      // the file's own name, as name_in gives it
    std::string target;                    // the name it is renamed to, when written beside it
    bool kept = false;
    detail::InterruptSlot* listed = nullptr;  // while an interrupt removes it
    void unlist() {
        if (listed) detail::release_interrupt_slot(*std::exchange(listed, nullptr));
    }
    ~Unplaced() {
        if (!kept) detail::remove_in(*folder, name);
        unlist();
    }
};

OutputFile::OutputFile(intptr_t handle, std::string path, std::unique_ptr<Unplaced> unplaced)
    : unplaced_(std::move(unplaced)), handle_(handle), path_(std::move(path)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

std::optional<OutputFile> OutputFile::create(const OutputPlace& place, bool beside) {
    OutputFolder& folder = *place.folder;
    if (const detail::SystemError error = folder.stand()) {
        detail::set_last_error(error);
        return std::nullopt;
    }
    const std::string_view own_leaf = place.leaf();
    remove_left_temps(folder, own_leaf);
    auto unplaced = std::make_unique<Unplaced>();
    unplaced->folder = place.folder;
    detail::install_interrupt_handler();
    detail::InterruptSlot& slot = detail::take_interrupt_slot();
    bool short_name = false;  // the leaf leaves no room for the tag
    for (int attempt = 0;; ++attempt) {
        std::string leaf(short_name ? std::string_view() : own_leaf);
        if (beside) leaf += ".tmp-" + detail::unique_tag();
        unplaced->name = detail::name_in(folder, leaf);
        intptr_t handle = -1;
        detail::SystemError error = 0;
        {
            const detail::MakingListedFile making;
            // Inside: an interrupt the seam sends meets the file's making.
            detail::fault_point();
            handle = detail::create_new_in(folder, unplaced->name, error);
            if (handle != -1)
                detail::list_for_interrupt(slot, detail::listing_folder(folder),
                                           unplaced->name.c_str());
        }
        if (handle != -1) {
            unplaced->listed = &slot;
            if (beside) unplaced->target = detail::name_in(folder, own_leaf);
            return OutputFile(handle, place.path, std::move(unplaced));
        }
        const bool too_long = detail::is_name_too_long(error);
        if (beside && attempt < 100 &&
            (detail::is_already_there(error) || (too_long && !short_name))) {
            short_name = short_name || too_long;
            continue;
        }
        detail::set_last_error(error);
        unplaced->kept = true;  // nothing was made
        return std::nullopt;
    }
}

size_t OutputFile::write(const void* data, size_t count) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        detail::fault_point();
        const int64_t put = detail::write_some(handle_.get(), bytes + done,
                                               std::min(count - done, detail::kLargestPiece));
        if (put < 0) break;
        if (put == 0) {
            detail::set_last_failure(detail::Failure::disk_full);
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

bool OutputFile::cut_to_empty() {
    return detail::cut_handle_to_empty(handle_.get());
}

bool OutputFile::close() {
    if (!handle_.reset()) return false;
    if (unplaced_ && unplaced_->target.empty()) unplaced_->unlist();
    return true;
}

bool OutputFile::put_in_place() {
    if (!unplaced_ || !close()) return false;
    if (!unplaced_->target.empty()) {
        detail::fault_point();
        if (!detail::replace_in(*unplaced_->folder, unplaced_->name, unplaced_->target))
            return false;
    }
    unplaced_->kept = true;
    unplaced_->unlist();
    return true;
}

// Folders met are kept by their paths; a folder this run made is known to
// hold only what the run put there, so nothing in it is probed before it is
// made.
struct OutputTree::State {
    std::shared_ptr<OutputFolder> root = std::make_shared<OutputFolder>();
    detail::SystemError root_error = 0;
    std::unordered_map<std::string, std::shared_ptr<OutputFolder>, text::ViewHash,
                       std::equal_to<>>
        folders;  // by path: "a/b"
    // The folder of the path placed last: entries come folder by folder.
    std::string last_key;
    std::shared_ptr<OutputFolder> last;

    State() { root->handle = detail::SystemHandle(detail::hold_tree_root(root_error)); }

    Placed place(const std::string& path, bool made_by_run) {
        Placed result;
        if (!root->handle.valid()) {
            detail::set_last_error(root_error);
            return result;
        }
        // In the folder of the path before: behind it a separator, and no
        // other one after.
        const size_t folder_end = last_key.size();
        if (last && path.size() > folder_end &&
            (path[folder_end] == '/' || path[folder_end] == '\\') &&
            path.compare(0, folder_end, last_key) == 0 &&
            text::find_separator(path, folder_end + 1) == std::string::npos) {
            result.place = {last, path, folder_end + 1};
            look_at_place(result, made_by_run);
            return result;
        }
        const size_t leaf_at = path.find_last_of("/\\") + 1;  // 0 without one
        forget_folders_off(folders, path);
        const std::vector<std::string_view> parts = detail::path_parts(path);
        const auto prefix = [&](size_t i) {
            return std::string_view(path).substr(
                0, static_cast<size_t>(parts[i].data() - path.data()) + parts[i].size());
        };
        std::shared_ptr<OutputFolder> at = root;
        size_t from = 0;
        for (size_t i = parts.size() - 1; i-- > 0;) {
            const auto found = folders.find(prefix(i));
            if (found != folders.end()) {
                at = found->second;
                from = i + 1;
                break;
            }
        }
        for (size_t i = from; i + 1 < parts.size(); ++i) {
            std::shared_ptr<OutputFolder> next =
                step(result, at, std::string(parts[i]), std::string(prefix(i)));
            if (!next) return result;
            at = std::move(next);
        }
        if (parts.size() > 1) {
            last_key = prefix(parts.size() - 2);
            last = at;
        }
        result.place = {std::move(at), path, leaf_at};
        look_at_place(result, made_by_run);
        return result;
    }

    // The folder name of at, path from the root, kept; nullptr when result
    // tells why there is none to go on in.
    std::shared_ptr<OutputFolder> step(Placed& result, const std::shared_ptr<OutputFolder>& at,
                                       std::string name, std::string path) {
        using Kind = detail::FolderProbe::Kind;
        detail::FolderProbe probe;
        // In a folder this run makes, the folder is surely missing.
        if (at->made)
            probe.kind = Kind::missing;
        else
            probe = detail::open_folder_in(*at, name, path);
        auto next = std::make_shared<OutputFolder>();
        switch (probe.kind) {
            case Kind::folder:
                next->handle = detail::SystemHandle(probe.handle);
                if (detail::folders_hold_parents()) next->parent = at;
                break;
            case Kind::missing:
                result.made.push_back(detail::made_record(at, name, path));
                next->made = true;
                next->parent = at;
                break;
            case Kind::link:
                result.link = std::move(path);
                result.outcome = Outcome::link_on_path;
                return nullptr;
            case Kind::other_name:
                result.link = std::move(path);
                result.own_name = std::move(probe.own_name);
                result.outcome = Outcome::other_name;
                return nullptr;
            case Kind::failed:
                detail::set_last_error(probe.error);
                return nullptr;
        }
        next->name = std::move(name);
        next->path = path;
        folders.emplace(std::move(path), next);
        return next;
    }

    // Whether something stands at the place found.
    static void look_at_place(Placed& result, bool made_by_run) {
        if (result.place.folder->made && !made_by_run)
            result.outcome = Outcome::free;
        else
            detail::look_at_place(result);
    }
};

OutputTree::OutputTree() = default;
OutputTree::~OutputTree() = default;

OutputTree::State* OutputTree::state() {
    if (!state_) state_ = std::make_unique<State>();
    return state_.get();
}

OutputTree::Placed OutputTree::place(const std::string& path, bool made_by_run) {
    return state()->place(path, made_by_run);
}

void OutputTree::remove_made(const std::vector<Made>& folders) {
    // A held folder can't be removed on Windows: the tree lets go of them first.
    if (state_) {
        state_->folders.clear();
        state_->last.reset();
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) detail::remove_made_folder(*it);
}

}  // namespace platform
