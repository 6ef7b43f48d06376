// vrx -c: the console of a compaction over the engine's.
#include <cinttypes>

#include "vrx/tool.h"
#include "words/words.h"

namespace vrx {

namespace {

class ConsoleSay final : public engine::CompactionSay {
  public:
    explicit ConsoleSay(const Console& console) : console_(console) {}
    void unknown_version(uint32_t version) override {
        console_.say("\nAlert: the ZDX archive has an unknown version (%d)\n",
                     static_cast<int32_t>(version));
    }
    void found(uint32_t live, uint32_t disabled) override {
        console_.progress("- entries: %u, %u disabled (dropped with their chunks)\n",
                          live + disabled, disabled);
    }

  private:
    const Console& console_;
};

}  // namespace

engine::Compaction compact(const Console& console, std::optional<uint64_t> build_time, bool sync,
                           platform::File& pack, platform::File& index, platform::File& pack_out,
                           platform::File& index_out) {
    ConsoleSay say(console);
    try {
        return engine::compact_pair(pack, index, pack_out, index_out,
                                    build_time.value_or(platform::system_filetime()), sync, say);
    } catch (const engine::CompactionFailure& failure) {
        // The reader's words, then what they mean for the compaction. A failed
        // write is no CompactionFailure: it is told as every failed write is.
        core::Fatal stop = words::word(failure.cause);
        stop.text += "\nError: " + failure.entry + " can't be read whole: nothing was replaced\n";
        throw stop;
    }
}

void say_compacted(const Console& console, const engine::Compaction& done) {
    console.say("- kept %u entries, dropped %u; the pack went from %" PRIu64 " to %" PRIu64
                " bytes, %" PRId64 " saved\n",
                done.kept, done.dropped, done.old_pack, done.new_pack,
                static_cast<int64_t>(done.old_pack - done.new_pack));
}

}  // namespace vrx
