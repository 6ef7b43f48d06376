// The vrx command line: vrx [options] archive folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vrx/console.h"

namespace vrx {

// Run-wide settings, filled once before any file is opened.
struct RunOptions {
    std::optional<std::string> filter;     // -f W
    bool list_only = false;                // -l
    bool dry_run = false;                  // -0
    bool rebuild = false;                  // -b
    bool compact = false;                  // -c: the folder argument names the new pair
    bool quiet = false;                    // -q
    bool verbose = false;                  // -v: the listing's sizes, ratio and CRC-32
    Overwrite overwrite = Overwrite::ask;  // -o all, -n never; the last one counts
};

struct CommandLine {
    RunOptions options;
    std::string archive;                // second-to-last argument
    std::optional<std::string> folder;  // last argument; none in vrx -l/-0 ARCHIVE
};

// nullopt with fewer than two arguments behind the program name, or with
// options and one argument in a run that needs a folder (the caller prints
// the usage text); stops the run on a wrong option.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args);

// The command line of a run started from Explorer, which passes at most one
// argument, the path of what was dropped on the program: none asks for the
// help; a folder is rebuilt into a pair beside it (<folder>.vrx and
// <folder>.zdx); any other path is an archive, extracted into a new folder
// beside it named after it without its extension (<name>_files for a name
// without one). Any other command line stays as it is.
std::vector<std::string> explorer_command_line(const std::vector<std::string>& args);

// Whether the only argument asks for the usage text (--help, -h, -? or /?),
// or for the version line (--version).
bool is_help_request(const std::vector<std::string>& args);
bool is_version_request(const std::vector<std::string>& args);

// The archive argument and the place of its extension: the text behind the
// last '.', a '.' appended when there is none.
class WorkingPath {
  public:
    explicit WorkingPath(std::string archive);
    const std::string& path() const { return path_; }
    std::string extension() const { return path_.substr(ext_); }
    // Case-insensitive comparison with a three-letter extension.
    bool has_extension(const char* ext) const;
    // Writes three letters behind the '.', cutting or lengthening what was there.
    void set_extension(const char* ext);

  private:
    std::string path_;
    size_t ext_;
};

}  // namespace vrx
