#include "vrx/extract_plan.h"

#include <bit>
#include <utility>

#include "core/fatal.h"
#include "text/text.h"

namespace vrx {

namespace {

uint64_t fold(uint64_t hash, uint64_t word) {
    hash = (hash ^ word) * 0x9FB21C651E98DF25;
    return hash ^ (hash >> 29);
}

}  // namespace

// Eight characters at a time, then the last few and the length: the hash
// of the key's first n characters is the one of the words before n, the
// characters of the word at n before it, and n; so a folder's hash comes on
// the way at each separator.
void SameNames::hash(std::string_view key) {
    folder_hashes_.clear();
    folder_size_ = 0;
    uint64_t words = 0xcbf29ce484222325;  // of the whole words so far
    const auto first = [&words](uint64_t word, size_t in_word, size_t n) {
        const uint64_t part = in_word == 0 ? 0 : word & (~uint64_t{0} >> (64 - 8 * in_word));
        return fold(fold(words, part), n);
    };
    const auto folders = [&](uint64_t word, size_t at) {
        for (uint64_t found = text::separator_bytes(word); found != 0; found &= found - 1) {
            const auto in_word = static_cast<size_t>(std::countr_zero(found)) / 8;
            folder_size_ = at + in_word;
            folder_hashes_.push_back(first(word, in_word, folder_size_));
        }
    };
    size_t at = 0;
    for (; at + 8 <= key.size(); at += 8) {
        const uint64_t word = text::word_at(key.data() + at);
        folders(word, at);
        words = fold(words, word);
    }
    const uint64_t tail = text::tail_word(key, at);
    folders(tail, at);
    key_hash_ = first(tail, key.size() - at, key.size());
}

// The folders of the entry before were looked at already: since then only
// files in that folder were added, none of them on its way.
bool SameNames::written_before(std::string_view key) {
    hash(key);
    if (names_.empty()) return false;
    const std::string_view folder = key.substr(0, folder_size_);
    if (folder != clean_folder_) {
        for (const uint64_t folder_hash : folder_hashes_)
            if (names_.contains(folder_hash)) {
                clean_folder_.clear();
                return true;
            }
        clean_folder_ = folder;
    }
    return names_.contains(key_hash_) || folders_.contains(key_hash_);
}

void SameNames::keep(std::string_view key) {
    names_.insert(key_hash_);
    const std::string_view folder = key.substr(0, folder_size_);
    if (folder == kept_folder_) return;  // its folders are kept already
    for (const uint64_t folder_hash : folder_hashes_) folders_.insert(folder_hash);
    kept_folder_ = folder;
}

bool ExtractPlan::place(ExtractItem& item, const Settle& settle) {
    platform::to_disk_path(item.entry.name, path_);
    const std::string& path = path_;
    const std::string_view key = platform::file_key(path, key_);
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
