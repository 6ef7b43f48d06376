#include "vrx/extract_ledger.h"

#include <cinttypes>
#include <cstdio>

#include "pair/leftovers.h"
#include "words/words.h"

namespace vrx {

namespace {

// Stored as a share of raw, or "-" when the raw size is unknown or 0.
std::string ratio_text(uint64_t stored, uint64_t raw) {
    if (raw == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%",
                  static_cast<double>(stored) * 100.0 / static_cast<double>(raw));
    return text;
}

std::string hex32(uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// "\nAlert: <name>: " and how the container's trailer disagrees with its
// raw bytes: the bytes are still the entry's, and the run says so and ends
// with status 1.
std::string trailer_alert(const codec::TrailerMismatch& m, const std::string& name) {
    std::string text = "\nAlert: " + name + ": ";
    if (m.trailer_missing)
        return text + "its container ends without the CRC-32 and size of its " +
               std::to_string(m.size) + " decoded bytes\n";
    text += "the decoded bytes don't match the container's trailer: ";
    if (m.crc != m.trailer_crc)
        text += "CRC-32 " + hex32(m.crc) + ", the trailer says " + hex32(m.trailer_crc);
    if (m.crc != m.trailer_crc && m.size != m.trailer_size) text += "; ";
    if (m.size != m.trailer_size)
        text += "size " + std::to_string(m.size) + ", the trailer says " +
                std::to_string(m.trailer_size);
    return text + "\n";
}

}  // namespace

void ExtractLedger::say_table_head() {
    if (!lines_shown()) return;
    if (options_.verbose)
        text_.say(
            "\n  offset   stored     raw        ratio  crc32    filename\n"
            "==========================================================\n");
    else
        text_.say("\n  offset   filesize   filename\n==============================\n");
}

void ExtractLedger::list(const engine::StoredEntry& entry, Gate gate,
                         const engine::StoredBytes* stored) {
    if (!gate_lists(gate)) return;
    ++tally_.matched_entries;
    if (stored)
        say_columns(entry, *stored);
    else if (lines_shown())
        text_.entry_line(entry.offset, entry.body.stored_size, entry.name);
    const std::string alert = gate_alert(gate, entry.name);
    if (!alert.empty()) text_.say("%s", alert.c_str());
}

// -v: the raw size from the container's header, the CRC-32 from its trailer
// (its last 8 bytes); bytes stored as they are have no CRC-32, and bytes
// that are no container neither.
void ExtractLedger::say_columns(const engine::StoredEntry& entry,
                                const engine::StoredBytes& stored) {
    const uint32_t size = entry.body.stored_size;
    std::string raw = "-";
    std::string crc = "-";
    ++totals_.entries;
    totals_.stored += size;
    if (stored.view.kind != format::ContainerView::Kind::invalid) {
        const uint64_t raw_size = stored.view.kind == format::ContainerView::Kind::container
                                      ? stored.view.raw_size
                                      : size;
        raw = std::to_string(raw_size);
        totals_.raw += raw_size;
        totals_.stored_of_raw += size;
        if (stored.view.kind == format::ContainerView::Kind::container &&
            stored.bytes.size() >= format::kContainerOverhead) {
            char text[9];
            std::snprintf(text, sizeof text, "%08x",
                          format::load_le32(stored.bytes.data() + stored.bytes.size() -
                                            format::kContainerTrailerSize));
            crc = text;
        }
        if (lines_shown())
            text_.say("  %08x %-10u %-10s %-6s %-8s %s\n", entry.offset, size, raw.c_str(),
                      ratio_text(size, raw_size).c_str(), crc.c_str(), entry.name.c_str());
        return;
    }
    if (lines_shown())
        text_.say("  %08x %-10u %-10s %-6s %-8s %s\n", entry.offset, size, raw.c_str(), "-",
                  crc.c_str(), entry.name.c_str());
}

void ExtractLedger::say_totals() {
    text_.say("  %-8s %-10" PRIu64 " %-10" PRIu64 " %-6s %-8s %" PRIu64 " entr%s\n", "total",
              totals_.stored, totals_.raw, ratio_text(totals_.stored_of_raw, totals_.raw).c_str(),
              "", totals_.entries, totals_.entries == 1 ? "y" : "ies");
}

void ExtractLedger::report(const codec::TrailerMismatch& mismatch, const std::string& name,
                           uint64_t mark) {
    text_.flush_to(mark);
    console_.write_text(core::Stream::err, trailer_alert(mismatch, name));
    ++tally_.damaged_entries;
}

void ExtractLedger::say_header(platform::File& pack, const platform::File& index,
                               const format::IndexHeader& header,
                               const std::string& pack_absolute) {
    if (header.version != format::kIndexVersion)
        text_.say("\nAlert: the ZDX archive has an unknown version (%d)\n",
                  static_cast<int32_t>(header.version));
    alert_length(pack, index, header, pack_absolute);
}

// A pack of another length than the index gives may be another pair's: a
// rebuild stopped between its two renames leaves the new pack beside the
// old index. It is an alert and the run goes on: the entries may still all
// lie within the pack.
void ExtractLedger::alert_length(platform::File& pack, const platform::File& index,
                                 const format::IndexHeader& header,
                                 const std::string& pack_absolute) {
    // Records of the header's chunk size: 520 bytes in every pair written.
    const uint64_t record = uint64_t{header.chunk_size} + format::kChunkLinkSize;
    const int64_t length = pack.size();
    if (length < 0 || static_cast<uint64_t>(length) == header.chunk_total * record) return;
    const std::string& shown = pack.path();
    const std::string& full = pack_absolute;
    const std::string name = platform::base_name(full);
    const auto leftovers =
        pair::rebuild_leftovers(platform::folder_part(full), platform::folder_part(shown), name,
                                platform::base_name(index.path()));
    text_.say("\nAlert: %s%s\n",
              words::pack_length_text(shown, length, header.chunk_total, record).c_str(),
              words::leftovers_text(leftovers).c_str());
}

}  // namespace vrx
