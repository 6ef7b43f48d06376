// Where vrx talks to the user: its lines, the overwrite question and the
// name filter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/output.h"
#include "platform/platform.h"

namespace vrx {

// Where the run talks: standard streams in the program, files in tests. Its
// lines go through the output it is; it reads the answers on in. Under -q it
// shows no banner, progress or per-file lines.
struct Console : core::Output {
    std::FILE* in = stdin;
    // printf to out.
    void say(const char* format, ...) const VRX_PRINTF_FORMAT(2, 3);
    // A progress or per-file line: printf to out unless quiet.
    void progress(const char* format, ...) const VRX_PRINTF_FORMAT(2, 3);
};

inline constexpr size_t kConsoleBlock = 64 << 10;

// A run's console text, held and written out in large blocks: flush it
// before a question, an error or the end.
class ConsoleText {
  public:
    explicit ConsoleText(const Console& console) : console_(console) {}
    void say(const char* format, ...) VRX_PRINTF_FORMAT(2, 3);
    // say() unless the console is quiet.
    void progress(const char* format, ...) VRX_PRINTF_FORMAT(2, 3);
    bool quiet() const { return console_.quiet; }
    // progress("%s%s\n", head, text) without printf: a run's file lines.
    void progress_line(std::string_view head, std::string_view text) {
        if (console_.quiet) return;
        text_.append(head);
        text_.append(text);
        text_.push_back('\n');
    }
    // An entry's line, "  %08x %-10u %s\n", without printf: a listing is
    // mostly these.
    void entry_line(uint32_t offset, uint32_t size, std::string_view name);
    // Bytes said so far, written or held.
    uint64_t said() const { return written_ + held(); }
    bool full() const { return held() >= kConsoleBlock; }
    size_t held() const { return text_.size() - start_; }
    void flush() {
        if (held() == 0) return;
        console_.write_text(core::Stream::out, std::string_view(text_).substr(start_));
        written_ += held();
        text_.clear();
        start_ = 0;
    }
    // Writes out what was said up to mark, holding the rest.
    void flush_to(uint64_t mark) {
        if (mark <= written_) return;
        const auto count = static_cast<size_t>(std::min<uint64_t>(mark, said()) - written_);
        console_.write_text(core::Stream::out, std::string_view(text_.data() + start_, count));
        written_ += count;
        start_ += count;
        // The text written goes once it is at least what is held, so each
        // byte is moved at most once on average.
        if (start_ >= held()) {
            text_.erase(0, start_);
            start_ = 0;
        }
    }
    // Forgets what was said after mark and is still held.
    void cut_to(uint64_t mark) {
        if (mark >= written_ && mark < said())
            text_.resize(start_ + static_cast<size_t>(mark - written_));
    }

  private:
    Console console_;
    std::string text_;  // written up to start_, then held
    size_t start_ = 0;
    uint64_t written_ = 0;
};

// Whether the name matches the pattern: '*' any run, '?' one byte, A-Z
// folded to a-z, and '/' taken for the stored names' '\\'.
bool wildcard_match(const char* name, const char* pattern);

// Who answers the overwrite questions: the user on standard input, or -o
// ("all") and -n ("N") without reading it.
enum class Overwrite { ask, all, never };

// The run's answers so far.
struct OverwriteAnswers {
    Overwrite by = Overwrite::ask;
    bool all = false;  // the answer a silences every later question
};

// Asks before the file or link at path is replaced; true to go on, and
// without a question when nothing or a folder stands there.
bool confirm_overwrite(const Console& console, OverwriteAnswers& answers, const std::string& path);

// The question itself, for a path known to exist; true to go on. An answer
// that no one typed at a terminal (-o, -n, a pipe or a file) is shown after
// it, with its line break, as a terminal would show a typed one.
bool ask_overwrite(const Console& console, OverwriteAnswers& answers, const std::string& path);

}  // namespace vrx
