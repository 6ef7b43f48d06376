#include <functional>
#include <optional>

#include "core/fatal.h"
#include "engine/encode_pipeline.h"
#include "pair/lock.h"
#include "pair/output.h"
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

// The two files of a pair read.
struct InputPair {
    std::optional<platform::File> pack;
    std::optional<platform::File> index;
};

// Opens the pair the working path names, by its pack or by its index, in
// that order.
void open_pair(const Console& console, WorkingPath& work, InputPair& pair) {
    const bool by_pack = work.has_extension("vrx");
    std::optional<platform::File>& named = by_pack ? pair.pack : pair.index;
    std::optional<platform::File>& other = by_pack ? pair.index : pair.pack;
    named = open_input(console, work.path(), work.path());
    work.set_extension(by_pack ? "zdx" : "vrx");
    other = open_input(console, work.path(), work.path());
}

// A failed final flush loses data: report it. Inputs are closed before any
// rename: Windows renames over no open file.
void close_input(platform::File& file) {
    if (!file.close()) core::fatal_error(file.path());
}

// The outputs of a rebuild or compaction: the first (a pack, or a lone
// container), the index of a pair, and what the folder scan leaves out.
struct Outputs {
    std::optional<pair::Output> first;
    std::optional<pair::Output> index;
    std::vector<RebuildOutput> listed;
};

// Asks and starts one output in slot. One that exists and is not to be
// replaced ends the run before anything is put in place. A pack's line
// comes before the pair's lock is taken.
void create_output(const Console& console, OverwriteAnswers& answers, const std::string& path,
                   std::optional<pair::Output>& slot, std::vector<RebuildOutput>& listed,
                   bool said = false) {
    if (!said) console.progress("- start building of %s\n", path.c_str());
    if (!confirm_overwrite(console, answers, path))
        core::fail("\nError: \"" + path + "\" already exists and is kept; nothing was written\n",
                   core::Fatal::Stream::err);
    slot.emplace(path);
    listed.push_back(rebuild_output(path, slot->temp_path()));
}

// Starts the pack and index outputs of a pair named by out, under the pair's
// lock; after_lock runs once the lock is held.
void start_pair(const Console& console, OverwriteAnswers& answers, pair::Lock& lock,
                WorkingPath out, Outputs& outputs, const std::function<void()>& after_lock) {
    out.set_extension("vrx");
    const std::string pack = out.path();
    out.set_extension("zdx");
    console.progress("- start building of %s\n", pack.c_str());
    // Before the question: a pair that another writer holds is refused at
    // once, and nothing is made before the lock.
    lock.acquire(pack, out.path());
    // A pair replaced (a compaction in place, a rebuild over a pair) is
    // looked at now rather than at the commit, after all the work.
    for (const std::string& path : {pack, out.path()})
        if (platform::path_exists(path))
            if (const auto refused =
                    words::unreplaceable_text(path, platform::replaceable(path, false)))
                core::fail("\nError: " + *refused + "\n", core::Fatal::Stream::err);
    if (after_lock) after_lock();
    create_output(console, answers, pack, outputs.first, outputs.listed, true);
    lock.hold_temp(outputs.first->temp_path());
    create_output(console, answers, out.path(), outputs.index, outputs.listed);
}

// Puts the outputs in place, the pack first and the index last: the index
// names the pair's contents, so its rename is the commit, as in vrxpatch.
void commit(Outputs& outputs, pair::Lock& lock, bool sync) {
    pair::commit({&*outputs.first, outputs.index ? &*outputs.index : nullptr},
                 {.sync = sync,
                  .before_renames = [&] { lock.before_renames(); },
                  .before_rollback = [&] { lock.before_rollback(); }});
    // Still under the pair's lock, with the new pair in place.
    lock.committed();
}

// Enters the folder of an extraction or rebuild; a listing has none to enter.
void enter_folder(const Console& console, const RunOptions& opt,
                  const std::optional<std::string>& folder) {
    if (opt.list_only || !folder) return;
    console.progress("- set folder %s\n", folder->c_str());
    const bool make = !opt.rebuild && !platform::path_exists(*folder);
    // A missing extraction folder is made with its parents, as unzip -d
    // does; a dry run writes nothing, so it makes nothing and enters none.
    if (make && !opt.dry_run && !platform::make_dirs(*folder)) core::fatal_error(*folder);
    if (!(make && opt.dry_run) && !platform::change_dir(*folder)) core::fatal_error(*folder);
}

// The end of every run: the summary line, and the exit status.
int finish(const Console& console, const RunOptions& opt, int32_t count,
           const ExtractTally& tally) {
    // A pattern that matches nothing is most often a mistyped one.
    if (opt.filter && !opt.rebuild && tally.matched_entries == 0)
        console.print(core::Stream::err,
                      "\nAlert: no file in the archive matches the pattern \"%s\"\n",
                      opt.filter->c_str());
    console.say("\n- %d files found\n", count);
    // An entry whose trailer disagreed was still written: the run says so
    // at its place and fails here, after the summary.
    return tally.damaged_entries > 0 ? 1 : 0;
}

// vrx -l, vrx -0 and an extraction.
int run_extract(const Console& console, const CommandLine& cmd, std::optional<unsigned> threads) {
    const RunOptions& opt = cmd.options;
    WorkingPath work(cmd.archive);
    InputPair input;
    std::string pack_absolute;
    if (work.has_extension("vrx") || work.has_extension("zdx")) {
        open_pair(console, work, input);
        // The pack's folder is looked in after the run has changed folder.
        pack_absolute = platform::absolute_path(input.pack->path());
    } else {
        // The argument names the file; the line shows the working path.
        input.pack = open_input(console, work.path(), cmd.archive);
    }
    enter_folder(console, opt, cmd.folder);
    const ExtractOptions options{opt, engine::default_extract_threads(threads)};
    OverwriteAnswers answers{opt.overwrite};
    ExtractTally tally;
    const ExtractRun extract{options, console, answers, tally};
    const int32_t count = input.index
                              ? extract_pair(extract, *input.pack, *input.index, pack_absolute)
                              : extract_lone(extract, *input.pack);
    if (input.index) close_input(*input.index);
    close_input(*input.pack);
    return finish(console, opt, count, tally);
}

// vrx -b with a pair's name.
int run_rebuild_pair(const Console& console, const CommandLine& cmd, const core::Settings& settings,
                     pair::Lock& lock) {
    const RunOptions& opt = cmd.options;
    // Read before anything is created: a bad value stops the run here.
    const std::optional<uint64_t> build_time = source_date_filetime(settings.source_date);
    OverwriteAnswers answers{opt.overwrite};
    Outputs outputs;
    start_pair(console, answers, lock, WorkingPath(cmd.archive), outputs, {});
    enter_folder(console, opt, cmd.folder);
    const BuildRun build{console, engine::default_encode_threads(settings.threads), build_time,
                         settings.sync, outputs.listed};
    const int32_t count = build_pair(build, outputs.first->file(), outputs.index->file());
    commit(outputs, lock, settings.sync);
    return finish(console, opt, count, {});
}

// vrx -b with a .dat name: one file into one lone container.
int run_rebuild_lone(const Console& console, const CommandLine& cmd, bool sync, pair::Lock& lock) {
    const WorkingPath work(cmd.archive);
    OverwriteAnswers answers{cmd.options.overwrite};
    Outputs outputs;
    create_output(console, answers, work.path(), outputs.first, outputs.listed);
    console.progress("- one file only (DAT) %s\n", cmd.folder->c_str());
    const int32_t count = build_lone(console, outputs.first->file(), *cmd.folder);
    commit(outputs, lock, sync);
    return finish(console, cmd.options, count, {});
}

// vrx -c: a pair into a new pair, named by the folder argument.
int run_compact(const Console& console, const CommandLine& cmd, const core::Settings& settings,
                pair::Lock& lock) {
    const RunOptions& opt = cmd.options;
    WorkingPath work(cmd.archive);
    if (!work.has_extension("vrx") && !work.has_extension("zdx"))
        core::fail("\nError: " + cmd.archive +
                   " is no pair: -c compacts a pair, named by its .vrx or its .zdx\n");
    const std::optional<uint64_t> build_time = source_date_filetime(settings.source_date);
    OverwriteAnswers answers{opt.overwrite};
    InputPair input;
    Outputs outputs;
    // In place, the input is read under the lock, as its last writer left it.
    start_pair(console, answers, lock, WorkingPath(*cmd.folder), outputs,
               [&] { open_pair(console, work, input); });
    const engine::Compaction compacted =
        compact(console, build_time, settings.sync, *input.pack, *input.index,
                outputs.first->file(), outputs.index->file());
    close_input(*input.index);
    close_input(*input.pack);
    commit(outputs, lock, settings.sync);
    say_compacted(console, compacted);
    return finish(console, opt, static_cast<int32_t>(compacted.kept), {});
}

// The command line, then the banner, then the run of its mode.
int run(Console console, const core::Settings& settings, pair::Lock& lock,
        const std::vector<std::string>& args) {
    if (is_version_request(args)) {
        console.say("vrx %s\n", VRX_VERSION);
        return 0;
    }
    if (is_help_request(args)) {
        console.say("%s", kHelp);
        return 0;
    }
    // -q leaves the banner out, so the line is read first; a wrong one is
    // told behind the banner.
    std::optional<CommandLine> cmd;
    try {
        cmd = parse_command_line(args);
    } catch (const core::Fatal&) {
        console.say("%s", kBanner);
        throw;
    }
    if (!cmd || !cmd->options.quiet) console.say("%s", kBanner);
    if (!cmd) {
        console.say(kUsage, args.empty() ? "vrx" : args[0].c_str());
        return 1;
    }
    const RunOptions& opt = cmd->options;
    console.quiet = opt.quiet;
    // vrx work ResBank.vrx: the two swapped. A rebuild reads a folder there.
    if (!opt.rebuild && platform::is_folder(cmd->archive))
        core::fail("\nError: " + cmd->archive +
                   " is a folder, not an archive: the archive comes first, as in vrx ARCHIVE "
                   "FOLDER\n");
    if (opt.compact) return run_compact(console, *cmd, settings, lock);
    if (!opt.rebuild) return run_extract(console, *cmd, settings.threads);
    if (!WorkingPath(cmd->archive).has_extension("dat"))
        return run_rebuild_pair(console, *cmd, settings, lock);
    return run_rebuild_lone(console, *cmd, settings.sync, lock);
}

}  // namespace

int run_vrx(const std::vector<std::string>& args, Console console, std::FILE* err,
            const core::Settings& settings) {
    console.err = err;
    // A rebuild's lock is held until its error, if any, is told.
    pair::Lock lock;
    return core::run_guarded([&] { return run(console, settings, lock, args); }, console,
                             core::out_of_memory_text(), words::word);
}

}  // namespace vrx
