#include <functional>
#include <optional>

#include "core/fatal.h"
#include "engine/pending_output.h"
#include "vrx/source_date.h"
#include "vrx/tool.h"
#include "vrx_version.h"

namespace vrx {

namespace {

constexpr const char* kBanner = "\nIronclash VRX/ZDX/DAT files extractor/rebuilder " VRX_VERSION
                                "\n"
                                "by the vrx project's own developers\n"
                                "e-mail: none, the project has no e-mail address\n"
                                "web: none, the project has no web site\n"
                                "\n";

constexpr const char* kUsage =
    "\nUsage: %s [options] <file.VRX/ZDX/DAT> <folder>\n"
    "\nOptions\n"
    "-l     list the files in the archive without extracting them\n"
    "-f W   filter the files to extract using the W wildcard, example -f \"*.fx\"\n"
    "-b     rebuild option, instead of extracting it performs the building of the\n"
    "       vrx/zdx/dat files, examples:\n"
    "         ironext -b c:\\output.vrx c:\\input_folder\n"
    "         ironext -b c:\\output.dat c:\\unpacked.dat\n"
    "       note that the rebuilding is needed only in some recent versions of\n"
    "       ICLASH, for the others it's enough to leave the uncompressed files in\n"
    "       the main folder of the game like \"Veloria\\IronclashPC\\anrs\\10359.ani\"\n"
    "-0     don't write output files, only for debugging\n"
    "\n";

// Opens an existing archive file; shown is the path of the progress line.
platform::File open_input(const Console& console, const std::string& shown,
                          const std::string& path) {
    console.say("- open %s\n", shown.c_str());
    auto file = platform::File::open(path, platform::File::Mode::read);
    if (!file) core::fatal_error(path);
    return std::move(*file);
}

// Opens the pair the working path names, by its pack or by its index, in
// that order.
void open_pair(const Console& console, WorkingPath& work, std::optional<platform::File>& pack,
               std::optional<platform::File>& index) {
    const bool by_pack = work.has_extension("vrx");
    std::optional<platform::File>& named = by_pack ? pack : index;
    std::optional<platform::File>& other = by_pack ? index : pack;
    named = open_input(console, work.path(), work.path());
    work.set_extension(by_pack ? "zdx" : "vrx");
    other = open_input(console, work.path(), work.path());
}

// Asks and starts one rebuild output in slot; false when the user refuses.
// A pack's line comes before the pair's lock is taken.
bool create_output(ToolContext& ctx, const std::string& path, std::optional<PendingOutput>& slot,
                   bool said = false) {
    if (!said) ctx.console.say("- start building of %s\n", path.c_str());
    if (!confirm_overwrite(ctx.console, ctx.state.overwrite_all, path)) return false;
    slot.emplace(path);
    ctx.state.add_output(path, slot->temp_path());
    return true;
}

// Starts the pack and index outputs of a pair named by out, under the pair's
// lock; after_lock runs once the lock is held. False when the user refuses.
bool start_pair(ToolContext& ctx, WorkingPath out, std::optional<PendingOutput>& pack_out,
                std::optional<PendingOutput>& index_out, const std::function<void()>& after_lock) {
    out.set_extension("vrx");
    const std::string pack = out.path();
    out.set_extension("zdx");
    ctx.console.say("- start building of %s\n", pack.c_str());
    // Before the question: a pair that another writer holds is refused
    // at once, and nothing is made before the lock.
    ctx.state.pair_lock.acquire(pack, out.path());
    if (after_lock) after_lock();
    if (!create_output(ctx, pack, pack_out, true)) return false;
    ctx.state.pair_lock.hold_temp(pack_out->temp_path());
    return create_output(ctx, out.path(), index_out);
}

int run(ToolContext& ctx, const std::vector<std::string>& args) {
    if (is_version_request(args)) {
        ctx.console.say("vrx %s\n", VRX_VERSION);
        return 0;
    }
    ctx.console.say("%s", kBanner);
    const std::optional<CommandLine> cmd = parse_command_line(args);
    if (!cmd) {
        ctx.console.say(kUsage, args.empty() ? "vrx" : args[0].c_str());
        // Asked for, the usage text is an answer, not a failure.
        return is_help_request(args) ? 0 : 1;
    }
    static_cast<RunOptions&>(ctx.options) = cmd->options;
    const RunOptions& opt = ctx.options;
    WorkingPath work(cmd->archive);

    std::optional<platform::File> first;
    std::optional<platform::File> index;
    // A rebuild's outputs, in place of the two files above.
    std::optional<PendingOutput> first_out;
    std::optional<PendingOutput> index_out;
    std::optional<std::string> single_input;
    const bool pair_named = work.has_extension("vrx") || work.has_extension("zdx");
    if (opt.compact) {
        if (!pair_named)
            core::fail("\nError: " + cmd->archive +
                       " is no pair: -c compacts a pair, named by its .vrx or its .zdx\n");
        ctx.options.build_time = source_date_filetime();
        // In place, the input is read under the lock, as its last writer left it.
        if (!start_pair(ctx, WorkingPath(cmd->folder), first_out, index_out,
                        [&] { open_pair(ctx.console, work, first, index); }))
            return 1;
    } else if (!opt.rebuild) {
        if (pair_named) {
            open_pair(ctx.console, work, first, index);
        } else {
            // The argument names the file; the line shows the working path.
            first = open_input(ctx.console, work.path(), cmd->archive);
        }
        // The pack's folder is looked in after the run has changed folder.
        if (index) ctx.state.pack_absolute = platform::absolute_path(first->path());
    } else if (!work.has_extension("dat")) {
        // Read before anything is created: a bad value stops the run here.
        ctx.options.build_time = source_date_filetime();
        if (!start_pair(ctx, work, first_out, index_out, {})) return 1;
    } else {
        if (!create_output(ctx, work.path(), first_out)) return 1;
        ctx.console.say("- one file only (DAT) %s\n", cmd->folder.c_str());
        single_input = cmd->folder;
    }

    if (!single_input && !opt.list_only && !opt.compact) {
        ctx.console.say("- set folder %s\n", cmd->folder.c_str());
        const bool make = !opt.rebuild && !platform::path_exists(cmd->folder);
        // A missing extraction folder is made with its parents, as unzip -d
        // does; a dry run writes nothing, so it makes nothing and enters none.
        if (make && !opt.dry_run && !platform::make_dirs(cmd->folder))
            core::fatal_error(cmd->folder);
        if (!(make && opt.dry_run) && !platform::change_dir(cmd->folder))
            core::fatal_error(cmd->folder);
    }

    int32_t count = 0;
    std::optional<Compaction> compacted;
    if (opt.compact) {
        compacted = compact(ctx, *first, *index, first_out->file(), index_out->file());
        count = static_cast<int32_t>(compacted->kept);
    } else if (single_input)
        count = build_lone(ctx, first_out->file(), *single_input);
    else if (opt.rebuild)
        count = build_pair(ctx, first_out->file(), index_out->file());
    else if (index)
        count = extract_pair(ctx, *first, *index);
    else
        count = extract_lone(ctx, *first);

    // A failed final flush loses data: report it. Inputs are closed before
    // any rename: Windows renames over no open file.
    if (index && !index->close()) core::fatal_error(index->path());
    if (first && !first->close()) core::fatal_error(first->path());
    if (first_out) {
        // The pack first, the index last: the index names the pair's
        // contents, so its rename is the commit, as in vrxpatch.
        commit_outputs({&*first_out, index_out ? &*index_out : nullptr},
                       [&] { ctx.state.pair_lock.before_renames(); });
        // Still under the pair's lock, with the new pair in place.
        ctx.state.pair_lock.committed();
    }
    if (compacted) say_compacted(ctx.console, *compacted);
    ctx.console.say("\n- %d files found\n", count);
    // An entry whose trailer disagreed was still written: the run says so
    // at its place and fails here, after the summary.
    return ctx.state.damaged_entries > 0 ? 1 : 0;
}

}  // namespace

int run_vrx(const std::vector<std::string>& args, Console console, std::FILE* err) {
    ToolContext ctx;
    ctx.console = console;
    ctx.console.err = err;
    return core::run_guarded([&] { return run(ctx, args); }, console.out, err,
                             core::out_of_memory_text());
}

}  // namespace vrx
