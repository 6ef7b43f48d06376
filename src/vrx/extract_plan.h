// What becomes of each entry of a listing or extraction, decided on the
// calling thread in index order: its gate, and for a file to write its place
// in the output tree, asked about first when a file stands there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_set.h"
#include "engine/decode_pipeline.h"
#include "platform/platform.h"
#include "vrx/console.h"
#include "vrx/gate.h"

namespace vrx {

// One entry as the driver sees it.
struct ExtractItem : engine::EntryJob {
    Gate gate = Gate::filtered;
    uint64_t mark = 0;  // console bytes said once the entry's own text was
    std::vector<platform::OutputTree::Made> made;  // folders made on its way
};

// The files a run writes, by a 64-bit hash of each file_key, and the folders
// on their way. Two keys that share a hash cost the later entry a wait for
// the earlier ones and a look on disk, nothing more: a file made by no
// earlier entry is not found there.
class SameNames {
  public:
    // Whether key, or a folder on its way, is the file of an earlier entry,
    // or key a folder on the way of one (which a thread may not have made
    // yet).
    bool written_before(std::string_view key);
    // Keeps key, the one written_before looked at last, as the file of an
    // entry, and the folders on its way.
    void keep(std::string_view key);

  private:
    // The hashes of key and of its folders, in one pass over its parts.
    void hash(std::string_view key);

    core::HashSet names_;
    core::HashSet folders_;     // of the folders on the way of those files
    std::string clean_folder_;  // of an entry before: no folder on its way is a file
    std::string kept_folder_;   // of the file kept last: its folders are in folders_
    // Of the key looked at last: its hash, those of the key up to each
    // separator, and the length of its folder (up to its last separator).
    uint64_t key_hash_ = 0;
    std::vector<uint64_t> folder_hashes_;
    size_t folder_size_ = 0;
};

class ExtractPlan {
  public:
    // Waits until the files of every entry handed over so far are in place.
    using Settle = std::function<void()>;

    ExtractPlan(const RunOptions& options, const Console& console, ConsoleText& text,
                OverwriteAnswers& overwrite, platform::OutputTree& tree)
        : options_(options), console_(console), text_(text), overwrite_(overwrite), tree_(tree) {}

    Gate gate(const engine::StoredEntry& entry) const { return decide(options_, entry); }

    // Decides where the file of a write entry goes; false when it is
    // skipped (a link on the way, the question answered no, a read-only
    // file in the way).
    bool place(ExtractItem& item, const Settle& settle);

  private:
    const RunOptions& options_;
    const Console& console_;
    ConsoleText& text_;
    OverwriteAnswers& overwrite_;
    platform::OutputTree& tree_;
    SameNames names_;
    // Of the entry placed last, kept for their room: its path on disk and,
    // where it is not the path itself, its file key.
    std::string path_;
    std::string key_;
};

}  // namespace vrx
