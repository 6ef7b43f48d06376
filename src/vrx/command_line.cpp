#include "vrx/command_line.h"

#include <cctype>

#include "core/fatal.h"

namespace vrx {

std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args) {
    if (args.size() < 3) return std::nullopt;
    CommandLine cmd;
    const size_t archive_at = args.size() - 2;
    // Options stand in front of the last two arguments; -f takes the next
    // argument whatever it is, even the archive.
    for (size_t i = 1; i < archive_at; ++i) {
        const std::string& arg = args[i];
        if (arg.size() != 2 || (arg[0] != '-' && arg[0] != '/'))
            core::fail("\nError: wrong argument (" + arg + ")\n");
        switch (arg[1]) {
            case '0':
                cmd.options.dry_run = true;
                break;
            case 'b':
                cmd.options.rebuild = true;
                break;
            case 'c':
                cmd.options.compact = true;
                break;
            case 'l':
                cmd.options.list_only = true;
                break;
            case 'f':
                ++i;
                cmd.options.filter = args[i];
                break;
            default:
                core::fail("\nError: wrong argument (" + arg + ")\n");
        }
    }
    const RunOptions& o = cmd.options;
    // Nothing is filtered, listed or left unwritten in a compaction.
    if (o.compact && (o.rebuild || o.list_only || o.dry_run || o.filter))
        core::fail("\nError: -c takes no other option\n");
    cmd.archive = args[archive_at];
    cmd.folder = args[archive_at + 1];
    return cmd;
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
