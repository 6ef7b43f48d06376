#include "vrx/command_line.h"

#include <cctype>

#include "core/fatal.h"
#include "platform/platform.h"

namespace vrx {

namespace {

bool is_option(const std::string& arg) {
    return arg.size() == 2 && (arg[0] == '-' || arg[0] == '/');
}

// Takes the option at i into options; the place of its last argument.
size_t take_option(RunOptions& options, const std::vector<std::string>& args, size_t i) {
    const std::string& arg = args[i];
    if (!is_option(arg)) core::fail("\nError: wrong argument (" + arg + ")\n");
    switch (arg[1]) {
        case '0':
            options.dry_run = true;
            break;
        case 'b':
            options.rebuild = true;
            break;
        case 'c':
            options.compact = true;
            break;
        case 'l':
            options.list_only = true;
            break;
        case 'o':
            options.overwrite = Overwrite::all;
            break;
        case 'n':
            options.overwrite = Overwrite::never;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'v':
            options.verbose = true;
            break;
        case 'f':
            ++i;
            options.filter = args[i];
            break;
        default:
            core::fail("\nError: wrong argument (" + arg + ")\n");
    }
    return i;
}

// The archive and the folder; none of either for a wrong command line.
std::optional<CommandLine> place_arguments(const std::vector<std::string>& args) {
    CommandLine cmd;
    RunOptions& opt = cmd.options;
    const size_t archive_at = args.size() - 2;
    // Options stand in front of the last two arguments; -f takes the next
    // argument whatever it is, even the archive.
    size_t i = 1;
    for (; i < archive_at; ++i) i = take_option(opt, args, i);
    const bool pattern_at_archive = i == archive_at + 1;
    if (!pattern_at_archive && !is_option(args[archive_at])) {
        cmd.archive = args[archive_at];
        cmd.folder = args[archive_at + 1];
        return cmd;
    }
    // The options reach the last argument (an option stands where the
    // archive would, or -f took that place): vrx -l ARCHIVE or vrx -0
    // ARCHIVE. A listing or dry run writes nothing, so it needs no folder.
    if (!pattern_at_archive) take_option(opt, args, archive_at);
    if (!opt.rebuild && !opt.compact && (opt.list_only || opt.dry_run)) {
        cmd.archive = args.back();
        return cmd;
    }
    // Any other run needs one: in vrx -f P FOLDER the pattern stands where
    // the archive does, and names it too.
    if (!pattern_at_archive) return std::nullopt;
    cmd.archive = args[archive_at];
    cmd.folder = args[archive_at + 1];
    return cmd;
}

}  // namespace

std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args) {
    if (args.size() < 3) return std::nullopt;
    std::optional<CommandLine> cmd = place_arguments(args);
    if (!cmd) return cmd;
    const RunOptions& o = cmd->options;
    // Nothing is filtered, listed or left unwritten in a compaction.
    if (o.compact && (o.rebuild || o.list_only || o.dry_run || o.filter))
        core::fail("\nError: -c takes none of -b, -l, -f and -0\n");
    // The columns come from reading each entry, which only these runs do
    // for nothing else.
    if (o.verbose && (o.rebuild || o.compact || !(o.list_only || o.dry_run)))
        core::fail("\nError: -v goes with -l or -0\n");
    return cmd;
}

std::vector<std::string> explorer_command_line(const std::vector<std::string>& args) {
    const std::string program = args.empty() ? "vrx" : args[0];
    if (args.size() <= 1) return {program, "--help"};
    if (args.size() > 2 || is_option(args[1]) || is_help_request(args) || is_version_request(args))
        return args;
    const std::string& path = args[1];
    const std::string name = platform::base_name(path);
    // A drive's root has no name to give what is made beside it.
    if (name.empty() || name == "." || name == "..") return args;
    if (platform::is_folder(path)) return {program, "-b", path + ".vrx", path};
    const size_t dot = name.rfind('.');
    const std::string stem =
        dot == std::string::npos || dot == 0 ? name + "_files" : name.substr(0, dot);
    return {program, path, path.substr(0, path.size() - name.size()) + stem};
}

bool is_help_request(const std::vector<std::string>& args) {
    if (args.size() != 2) return false;
    const std::string& arg = args[1];
    return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

bool is_version_request(const std::vector<std::string>& args) {
    return args.size() == 2 && args[1] == "--version";
}

WorkingPath::WorkingPath(std::string archive) : path_(std::move(archive)) {
    const size_t dot = path_.rfind('.');
    if (dot == std::string::npos) {
        path_.push_back('.');
        ext_ = path_.size();
    } else {
        ext_ = dot + 1;
    }
}

bool WorkingPath::has_extension(const char* ext) const {
    const std::string have = extension();
    size_t i = 0;
    for (; ext[i] != '\0'; ++i) {
        if (i >= have.size() ||
            std::tolower(static_cast<unsigned char>(have[i])) != static_cast<unsigned char>(ext[i]))
            return false;
    }
    return i == have.size();
}

void WorkingPath::set_extension(const char* ext) {
    path_.resize(ext_);
    path_ += ext;
}

}  // namespace vrx
