/*
 * Turns undo steps into checksummed frames and back, and rebuilds an earlier index from them. For
 * writing, the put_ helpers lay a step's fields into a body, which frame() wraps. For reading,
 * parse_undo_record walks the frames behind the magic, stops at the first that doesn't hold, and
 * hands each step's body to parse_step, whose Reader checks the bounds of every field.
 * restore_index lays a step's regions over the current index once step_fits has accepted it.
 */
#include "format/undo_record.h"

#include <algorithm>
#include <cstring>

#include "codec/crc32.h"
#include "format/pieces.h"

namespace format {

namespace {

constexpr uint8_t kRaw = 0, kFill = 1;

// Reads fields from a body, refusing any that would run past its end.
class Reader {
  public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}
    bool u8(uint8_t& v) {
        return take(1, [&](const uint8_t* p) { v = *p; });
    }
    bool u32(uint32_t& v) {
        return take(4, [&](const uint8_t* p) { v = load_le32(p); });
    }
    bool u64(uint64_t& v) {
        return take(8, [&](const uint8_t* p) { v = load_le64(p); });
    }
    bool bytes(size_t n, Bytes& out) {
        return take(n, [&](const uint8_t* p) { out.assign(p, p + n); });
    }
    size_t left() const { return bytes_.size() - pos_; }

  private:
    template <class Use>
    bool take(size_t n, Use use) {
        // Checked before use runs, so a refused field moves nothing and pos_ never passes the end,
        // which keeps left() from wrapping.
        if (left() < n) return false;
        use(bytes_.data() + pos_);
        pos_ += n;
        return true;
    }
    ByteView bytes_;
    size_t pos_ = 0;
};

void put_u32(Bytes& out, uint32_t v) {
    uint8_t b[4];
    store_le32(b, v);
    out.insert(out.end(), b, b + 4);
}
void put_u64(Bytes& out, uint64_t v) {
    uint8_t b[8];
    store_le64(b, v);
    out.insert(out.end(), b, b + 8);
}
void put_state(Bytes& out, const PairState& s) {
    put_u64(out, s.index_length);
    put_u64(out, s.pack_length);
    put_u32(out, s.index_crc);
}
bool read_state(Reader& in, PairState& s) {
    // The order of the reads is the file's field order, and must match put_state.
    return in.u64(s.index_length) && in.u64(s.pack_length) && in.u32(s.index_crc);
}

Bytes frame(const std::array<uint8_t, 4>& tag, const Bytes& body) {
    Bytes out(tag.begin(), tag.end());
    put_u32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    // The sum is taken before it is appended, so it covers the 8 + length bytes that
    // parse_undo_record checks, and not itself.
    put_u32(out, codec::crc32(0, out));
    return out;
}

std::optional<UndoStep> parse_step(ByteView body) {
    Reader in(body);
    UndoStep step;
    uint32_t count = 0;
    if (!read_state(in, step.before) || !read_state(in, step.after) || !in.u32(count))
        return std::nullopt;
    // Every region takes at least its head: a count beyond that is refused
    // before anything is reserved for it.
    if (count > in.left() / kRegionHead) return std::nullopt;
    step.regions.resize(count);
    for (UndoRegion& r : step.regions) {
        uint8_t kind = 0;
        if (!in.u64(r.offset) || !in.u32(r.length) || !in.u8(kind)) return std::nullopt;
        // OverlaidSource adds offset and length, so a region whose end would wrap around 64 bits
        // is refused here.
        if (r.offset > UINT64_MAX - r.length) return std::nullopt;
        if (kind == kFill) {
            uint8_t value = 0;
            if (!in.u8(value)) return std::nullopt;
            r.fill = value;
        } else if (kind != kRaw || !in.bytes(r.length, r.bytes)) {
            return std::nullopt;
        }
    }
    // Bytes behind the last region mean that count and body disagree, so the whole step is
    // refused.
    if (in.left() != 0) return std::nullopt;
    return step;
}

// The caller makes sure that four bytes lie at this place; the loop in parse_undo_record does so
// by asking for kFrameOverhead bytes.
bool has(ByteView bytes, size_t at, const std::array<uint8_t, 4>& tag) {
    return std::equal(tag.begin(), tag.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

UndoRegion UndoRegion::of(ByteView old, uint64_t offset, uint32_t length) {
    UndoRegion r;
    r.offset = offset;
    r.length = length;
    // The range must lie inside old. An empty part stays raw, since front() needs a byte; 300
    // equal bytes take 14 in the body, head included, instead of 313.
    const ByteView part = old.subspan(static_cast<size_t>(offset), length);
    if (!part.empty() &&
        std::all_of(part.begin(), part.end(), [&](uint8_t b) { return b == part.front(); }))
        r.fill = part.front();
    else
        r.bytes.assign(part.begin(), part.end());
    return r;
}

UndoRecord parse_undo_record(ByteView file) {
    UndoRecord record;
    if (file.size() < kUndoMagic.size() ||
        !std::equal(kUndoMagic.begin(), kUndoMagic.end(), file.begin()))
        return record;
    record.has_magic = true;
    size_t pos = kUndoMagic.size();
    record.valid_end = pos;
    while (file.size() - pos >= kFrameOverhead) {
        const bool step = has(file, pos, kStepTag);
        if (!step && !has(file, pos, kUndoTag)) break;
        const uint32_t length = load_le32(file.data() + pos + 4);
        // Compared by subtraction, which can't wrap because the loop has found at least 12 bytes:
        // with 50 left, a body may have up to 38.
        if (length > file.size() - pos - kFrameOverhead) break;
        const size_t check_at = pos + 8 + length;
        if (codec::crc32(0, file.subspan(pos, 8 + length)) != load_le32(file.data() + check_at))
            break;
        UndoFrame f;
        f.begin = pos;
        f.end = check_at + 4;
        if (step) {
            auto parsed = parse_step(file.subspan(pos + 8, length));
            // A body that passes its check but doesn't parse ends the record just as a torn frame
            // does.
            if (!parsed) break;
            f.step = std::move(*parsed);
        } else {
            // Only behind a step, and with nothing in it.
            if (length != 0 || record.frames.empty() || record.frames.back().marker) break;
            f.marker = true;
        }
        record.frames.push_back(std::move(f));
        pos = record.frames.back().end;
        record.valid_end = pos;
    }
    // A marker stands only at the end.
    for (size_t i = 0; i + 1 < record.frames.size(); ++i) {
        if (record.frames[i].marker) {
            // The marker goes along with all behind it: STEP, UNDO, STEP leaves one frame, and
            // valid_end where the UNDO began.
            record.valid_end = record.frames[i].begin;
            record.frames.resize(i);
            break;
        }
    }
    return record;
}

Bytes undo_step_frame(const UndoStep& step) {
    Bytes body;
    put_state(body, step.before);
    put_state(body, step.after);
    put_u32(body, static_cast<uint32_t>(step.regions.size()));
    for (const UndoRegion& r : step.regions) {
        put_u64(body, r.offset);
        put_u32(body, r.length);
        body.push_back(r.fill ? kFill : kRaw);
        if (r.fill)
            body.push_back(*r.fill);
        else
            body.insert(body.end(), r.bytes.begin(), r.bytes.end());
    }
    return frame(kStepTag, body);
}

Bytes undo_marker_frame() {
    return frame(kUndoTag, {});
}

bool step_fits(uint64_t current_length, const UndoStep& step) {
    if (current_length != step.after.index_length || step.before.index_length > current_length)
        return false;
    for (const UndoRegion& r : step.regions)
        if (r.offset > current_length || r.length > current_length - r.offset) return false;
    return true;
}

std::optional<Bytes> restore_index(ByteView current, const UndoStep& step) {
    if (!step_fits(current.size(), step)) return std::nullopt;
    ViewSource source(current);
    OverlaidSource old(source, current.size(), step.regions, step.before.index_length);
    Bytes index(static_cast<size_t>(step.before.index_length));
    // Reading only the old length is what cuts the index. The result isn't checked against
    // before.index_crc here.
    old.read_at(0, index.data(), index.size());
    return index;
}

}  // namespace format
