// The console of a listing or extraction: the table, each entry's line and
// alert, the -v columns and totals, the alerts about the pair and about a
// trailer that disagrees. Its text is held in one ConsoleText, which the
// schedule writes out only up to the entries it took.
#pragma once

#include <cstdint>
#include <string>

#include "engine/decode_pipeline.h"
#include "engine/entry_reader.h"
#include "format/format.h"
#include "platform/platform.h"
#include "vrx/console.h"
#include "vrx/gate.h"

namespace vrx {

// What a listing or extraction counts for the run's end.
struct ExtractTally {
    size_t matched_entries = 0;  // listed through the -f filter
    size_t damaged_entries = 0;  // decoded, but their trailers disagreed
};

class ExtractLedger {
  public:
    ExtractLedger(const Console& console, const RunOptions& options, ExtractTally& tally)
        : console_(console), text_(console), options_(options), tally_(tally) {}

    ConsoleText& text() { return text_; }

    void say_table_head();
    // The lines of an entry that the gate lets through; with -v its columns
    // from the stored bytes.
    void list(const engine::StoredEntry& entry, Gate gate,
              const engine::StoredBytes* stored = nullptr);
    // -v: the totals row behind the table.
    void say_totals();

    // The alert of an entry whose trailer disagrees, on the error stream
    // behind the entry's own text, which ends at mark.
    void report(const codec::TrailerMismatch& mismatch, const std::string& name, uint64_t mark);

    // The alerts of an index header read: an unknown version, and a pack
    // whose length is not the one the header gives. pack_absolute is the
    // pack's path made absolute before the run changed folder.
    void say_header(platform::File& pack, const platform::File& index,
                    const format::IndexHeader& header, const std::string& pack_absolute);

  private:
    // Whether the entries' lines are shown: -q keeps a listing's table only.
    bool lines_shown() const { return !console_.quiet || options_.list_only; }
    void say_columns(const engine::StoredEntry& entry, const engine::StoredBytes& stored);
    void alert_length(platform::File& pack, const platform::File& index,
                      const format::IndexHeader& header, const std::string& pack_absolute);

    const Console& console_;
    ConsoleText text_;
    const RunOptions& options_;
    ExtractTally& tally_;
    // -v: the sums of the entries listed (raw bytes and their stored bytes
    // where known).
    struct Totals {
        uint64_t entries = 0;
        uint64_t stored = 0;
        uint64_t raw = 0;
        uint64_t stored_of_raw = 0;
    } totals_;
};

}  // namespace vrx
