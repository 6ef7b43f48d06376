#include "vrx/extract_plan.h"

#include <utility>

#include "core/fatal.h"
#include "text/text.h"

namespace vrx {

namespace {

uint64_t name_hash(std::string_view key) {
    uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
    for (const char c : key) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3;
    return hash;
}

// The key's folder: up to its last separator, empty without one.
std::string_view folder_of(std::string_view key) {
    size_t end = 0;
    for (size_t at = text::find_separator(key); at != std::string::npos;
         at = text::find_separator(key, at + 1))
        end = at;
    return key.substr(0, end);
}

}  // namespace

// The folders of the entry before were looked at already: since then only
// files in that folder were added, none of them on its way.
bool SameNames::written_before(const std::string& key) {
    if (names_.empty()) return false;
    const std::string_view folder = folder_of(key);
    if (folder != clean_folder_) {
        for (size_t at = text::find_separator(key); at != std::string::npos;
             at = text::find_separator(key, at + 1))
            if (names_.count(name_hash(std::string_view(key).substr(0, at))) > 0) {
                clean_folder_.clear();
                return true;
            }
        clean_folder_ = folder;
    }
    const uint64_t hash = name_hash(key);
    return names_.count(hash) > 0 || folders_.count(hash) > 0;
}

void SameNames::keep(const std::string& key) {
    names_.insert(name_hash(key));
    const std::string_view folder = folder_of(key);
    if (folder == kept_folder_) return;  // its folders are kept already
    for (size_t at = text::find_separator(key); at != std::string::npos;
         at = text::find_separator(key, at + 1))
        folders_.insert(name_hash(std::string_view(key).substr(0, at)));
    kept_folder_ = folder;
}

bool ExtractPlan::place(ExtractItem& item, const Settle& settle) {
    const std::string path = platform::to_disk_path(item.entry.name);
    std::string key = platform::file_key(path);
    const bool again = names_.written_before(key);
    // The earlier file is whole and in place before this one is looked at.
    if (again) settle();
    platform::OutputTree::Placed placed = tree_.place(path, again);
    switch (placed.outcome) {
        case platform::OutputTree::Outcome::free:
            break;
        case platform::OutputTree::Outcome::link_on_path:
            text_.say("\nAlert: can't extract %s through the link %s, skipped\n",
                      item.entry.name.c_str(), placed.link.c_str());
            return false;
        case platform::OutputTree::Outcome::other_name:
            // Written through that name, the entry would replace another file.
            text_.say("\nAlert: can't extract %s: %s is the short name of %s, skipped\n",
                      item.entry.name.c_str(), placed.link.c_str(), placed.own_name.c_str());
            return false;
        case platform::OutputTree::Outcome::failed:
            core::fatal_error(path);
        case platform::OutputTree::Outcome::exists:
            if (!overwrite_.all) {
                // The question follows everything before it on the console.
                settle();
                text_.flush();
                if (!ask_overwrite(console_, overwrite_, path)) return false;
            }
            // Its rename would fail: kept, as a no would keep it.
            if (platform::has_read_only_attribute(placed.place.path)) {
                text_.say(
                    "\nAlert: %s is read-only and is kept: clear its read-only attribute "
                    "(attrib -r) to have it replaced\n",
                    path.c_str());
                return false;
            }
            item.beside = true;
            break;
    }
    item.place = std::move(placed.place);
    item.made = std::move(placed.made);
    names_.keep(key);
    return true;
}

}  // namespace vrx
