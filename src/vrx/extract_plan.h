// What becomes of each entry of a listing or extraction, decided on the
// calling thread in index order: its gate, and for a file to write its place
// in the output tree, asked about first when a file stands there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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
    bool written_before(const std::string& key);
    // Keeps key as the file of an entry, and the folders on its way.
    void keep(const std::string& key);

  private:
    std::unordered_set<uint64_t> names_;
    std::unordered_set<uint64_t> folders_;  // of the folders on the way of those files
    std::string clean_folder_;              // of an entry before: no folder on its way is a file
    std::string kept_folder_;               // of the file kept last: its folders are in folders_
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
};

}  // namespace vrx
