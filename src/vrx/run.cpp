#include <functional>
#include <optional>

#include "core/fatal.h"
#include "core/pair_busy.h"
#include "engine/pending_output.h"
#include "vrx/source_date.h"
#include "vrx/tool.h"
#include "vrx_version.h"
#include "words/words.h"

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

// The answer to vrx --help; a wrong command line still gets the usage above.
constexpr const char* kHelp =
    "vrx " VRX_VERSION
    ": lists, extracts and rebuilds the resource archives of Ironclash\n"
    "\n"
    "Usage:\n"
    "  vrx [options] <archive> <folder>   extract the archive into the folder\n"
    "  vrx -l [-v] [-f W] <archive>       list the files in the archive\n"
    "  vrx -0 [-v] [-f W] <archive>       dry run: read and decode, write nothing\n"
    "  vrx -b <new.vrx> <folder>          rebuild a pair from the files in the folder\n"
    "  vrx -b <new.dat> <file>            compress one file into a lone container\n"
    "  vrx -c <pair> <new pack>           compact a pair into a new pair\n"
    "The archive is a pair, named by its pack (.vrx) or its index (.zdx), or a\n"
    "lone container (.dat or any other name).\n"
    "\n"
    "Options:\n"
    "  -l     list the files in the archive without extracting them\n"
    "  -f W   only the files whose names match the wildcard W: * any run, ? one\n"
    "         character, letters in any case, / or \\ between folders;\n"
    "         put it in quotes: -f \"anrs/*.ani\"\n"
    "  -b     rebuild: build a pair from the folder's files (<new>.vrx and\n"
    "         <new>.zdx), or with a .dat name one lone container from one file\n"
    "  -0     dry run: read and decode everything, write nothing\n"
    "  -c     compact a pair into a new pair, dropping disabled entries; the\n"
    "         pair's own name as the new pack compacts it in place\n"
    "  -o     overwrite files that exist without asking (answers \"all\")\n"
    "  -n     never overwrite a file that exists (answers \"N\"; a rebuild\n"
    "         whose output exists then stops and writes nothing)\n"
    "  -q     quiet: no banner, no progress lines and no line per file (a\n"
    "         listing keeps its table); questions, alerts, errors and the\n"
    "         summary stay\n"
    "  -v     with -l or -0: each file's stored and raw size, ratio (stored\n"
    "         as a share of raw) and CRC-32, and the totals\n"
    "  --help, -h, -?, /?   this text\n"
    "  --version            the version line\n"
    "Without -o or -n, vrx asks before it replaces a file (y/N/all).\n"
    "Started from Explorer, vrx shows this help; an archive dropped on it is\n"
    "extracted into a new folder beside it, a folder dropped on it is rebuilt\n"
    "into a pair beside it; the window then waits for Enter.\n"
    "\n"
    "Environment:\n"
    "  VRX_THREADS=n        threads for rebuild, extraction and dry run\n"
    "                       (default: one per core; 1: a single thread)\n"
    "  SOURCE_DATE_EPOCH=s  the time a rebuild stamps into the pair, in seconds\n"
    "                       since 1970, so that rebuilds give identical bytes\n"
    "  VRX_SYNC=0           put outputs in place without waiting for the disk\n"
    "                       (vrxpatch's children: it syncs their bytes itself);\n"
    "                       a power cut may then leave them incomplete\n"
    "\n"
    "Examples:\n"
    "  vrx -l ResBank.vrx                   list the game's pair\n"
    "  vrx -l -f \"anrs/*\" ResBank.vrx       list the files under anrs\n"
    "  vrx ResBank.zdx out                  extract every file into out (made if missing)\n"
    "  vrx -o -f \"*.fx\" ResBank.vrx out     extract the .fx files, replacing old copies\n"
    "  vrx -0 ResBank.vrx                   check that every file decodes\n"
    "  vrx -l -v ResBank.vrx                the real size of every file, and totals\n"
    "  vrx -b New.vrx out                   rebuild New.vrx + New.zdx from out\n"
    "  vrx -b 10359.ani.dat 10359.ani       one file into a lone container\n"
    "  vrx -c ResBank.vrx Compact.vrx       compact into Compact.vrx + Compact.zdx\n"
    "\n"
    "Exit status:\n"
    "  0  the run ended with its summary line\n"
    "  1  a wrong command line, an error (its message says which), an overwrite\n"
    "     of a rebuild's output refused, a file whose check sum or size\n"
    "     disagrees (written all the same, with an alert), or standard output\n"
    "     that could not be written\n";

// Opens an existing archive file; shown is the path of the progress line.
platform::File open_input(const Console& console, const std::string& shown,
                          const std::string& path) {
    console.progress("- open %s\n", shown.c_str());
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

// Asks and starts one rebuild output in slot. One that exists and is not
// to be replaced ends the run before anything is put in place. A pack's
// line comes before the pair's lock is taken.
void create_output(ToolContext& ctx, const std::string& path,
                   std::optional<engine::PendingOutput>& slot, bool said = false) {
    if (!said) ctx.console.progress("- start building of %s\n", path.c_str());
    if (!confirm_overwrite(ctx.console, ctx.state.overwrite, path))
        core::fail("\nError: \"" + path + "\" already exists and is kept; nothing was written\n",
                   core::Fatal::Stream::err);
    slot.emplace(path);
    ctx.state.add_output(path, slot->temp_path());
}

// Starts the pack and index outputs of a pair named by out, under the pair's
// lock; after_lock runs once the lock is held.
void start_pair(ToolContext& ctx, WorkingPath out, std::optional<engine::PendingOutput>& pack_out,
                std::optional<engine::PendingOutput>& index_out,
                const std::function<void()>& after_lock) {
    out.set_extension("vrx");
    const std::string pack = out.path();
    out.set_extension("zdx");
    ctx.console.progress("- start building of %s\n", pack.c_str());
    // Before the question: a pair that another writer holds is refused
    // at once, and nothing is made before the lock.
    ctx.state.pair_lock.acquire(pack, out.path());
    // A pair replaced (a compaction in place, a rebuild over a pair) is
    // looked at now rather than at the commit, after all the work.
    for (const std::string& path : {pack, out.path()})
        if (platform::path_exists(path))
            if (const auto refused = core::unreplaceable_text(path, false))
                core::fail("\nError: " + *refused + "\n", core::Fatal::Stream::err);
    if (after_lock) after_lock();
    create_output(ctx, pack, pack_out, true);
    ctx.state.pair_lock.hold_temp(pack_out->temp_path());
    create_output(ctx, out.path(), index_out);
}

int run(ToolContext& ctx, const std::vector<std::string>& args) {
    if (is_version_request(args)) {
        ctx.console.say("vrx %s\n", VRX_VERSION);
        return 0;
    }
    if (is_help_request(args)) {
        ctx.console.say("%s", kHelp);
        return 0;
    }
    // -q leaves the banner out, so the line is read first; a wrong one is
    // told behind the banner, as ever.
    std::optional<CommandLine> cmd;
    try {
        cmd = parse_command_line(args);
    } catch (const core::Fatal&) {
        ctx.console.say("%s", kBanner);
        throw;
    }
    if (!cmd || !cmd->options.quiet) ctx.console.say("%s", kBanner);
    if (!cmd) {
        ctx.console.say(kUsage, args.empty() ? "vrx" : args[0].c_str());
        return 1;
    }
    static_cast<RunOptions&>(ctx.options) = cmd->options;
    const RunOptions& opt = ctx.options;
    ctx.console.quiet = opt.quiet;
    // vrx work ResBank.vrx: the two swapped. A rebuild reads a folder there.
    if (!opt.rebuild && platform::is_folder(cmd->archive))
        core::fail("\nError: " + cmd->archive +
                   " is a folder, not an archive: the archive comes first, as in vrx ARCHIVE "
                   "FOLDER\n");
    ctx.state.overwrite.by = opt.overwrite;
    WorkingPath work(cmd->archive);

    std::optional<platform::File> first;
    std::optional<platform::File> index;
    // A rebuild's outputs, in place of the two files above.
    std::optional<engine::PendingOutput> first_out;
    std::optional<engine::PendingOutput> index_out;
    std::optional<std::string> single_input;
    const bool pair_named = work.has_extension("vrx") || work.has_extension("zdx");
    if (opt.compact) {
        if (!pair_named)
            core::fail("\nError: " + cmd->archive +
                       " is no pair: -c compacts a pair, named by its .vrx or its .zdx\n");
        ctx.options.build_time = source_date_filetime();
        // In place, the input is read under the lock, as its last writer left it.
        start_pair(ctx, WorkingPath(*cmd->folder), first_out, index_out,
                   [&] { open_pair(ctx.console, work, first, index); });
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
        start_pair(ctx, work, first_out, index_out, {});
    } else {
        create_output(ctx, work.path(), first_out);
        ctx.console.progress("- one file only (DAT) %s\n", cmd->folder->c_str());
        single_input = cmd->folder;
    }

    // vrx -l ARCHIVE and vrx -0 ARCHIVE have no folder to enter.
    if (!single_input && !opt.list_only && !opt.compact && cmd->folder) {
        const std::string& folder = *cmd->folder;
        ctx.console.progress("- set folder %s\n", folder.c_str());
        const bool make = !opt.rebuild && !platform::path_exists(folder);
        // A missing extraction folder is made with its parents, as unzip -d
        // does; a dry run writes nothing, so it makes nothing and enters none.
        if (make && !opt.dry_run && !platform::make_dirs(folder)) core::fatal_error(folder);
        if (!(make && opt.dry_run) && !platform::change_dir(folder)) core::fatal_error(folder);
    }

    int32_t count = 0;
    std::optional<engine::Compaction> compacted;
    if (opt.compact) {
        compacted = compact(ctx, *first, *index, first_out->file(), index_out->file());
        count = static_cast<int32_t>(compacted->kept);
    } else if (single_input)
        count = build_lone(ctx, first_out->file(), *single_input);
    else if (opt.rebuild)
        count = build_pair(ctx, first_out->file(), index_out->file());
    else {
        const ExtractOptions options{ctx.options, ctx.options.extract_threads,
                                     ctx.options.stream_above};
        const ExtractRun extract{options, ctx.console, ctx.state.overwrite, ctx.state.extracted};
        count = index ? extract_pair(extract, *first, *index, ctx.state.pack_absolute)
                      : extract_lone(extract, *first);
    }

    // A failed final flush loses data: report it. Inputs are closed before
    // any rename: Windows renames over no open file.
    if (index && !index->close()) core::fatal_error(index->path());
    if (first && !first->close()) core::fatal_error(first->path());
    if (first_out) {
        // The pack first, the index last: the index names the pair's
        // contents, so its rename is the commit, as in vrxpatch.
        engine::commit_outputs(
            {&*first_out, index_out ? &*index_out : nullptr},
            [&] { ctx.state.pair_lock.before_renames(); },
            [&] { ctx.state.pair_lock.before_rollback(); });
        // Still under the pair's lock, with the new pair in place.
        ctx.state.pair_lock.committed();
    }
    if (compacted) say_compacted(ctx.console, *compacted);
    // A pattern that matches nothing is most often a mistyped one.
    if (opt.filter && !opt.rebuild && ctx.state.extracted.matched_entries == 0)
        platform::print(ctx.console.err,
                        "\nAlert: no file in the archive matches the pattern \"%s\"\n",
                        opt.filter->c_str());
    ctx.console.say("\n- %d files found\n", count);
    // An entry whose trailer disagreed was still written: the run says so
    // at its place and fails here, after the summary.
    return ctx.state.extracted.damaged_entries > 0 ? 1 : 0;
}

}  // namespace

int run_vrx(const std::vector<std::string>& args, Console console, std::FILE* err) {
    ToolContext ctx;
    ctx.console = console;
    ctx.console.err = err;
    return core::run_guarded([&] { return run(ctx, args); }, console.out, err,
                             core::out_of_memory_text(), words::word);
}

}  // namespace vrx
