// The names vrxpatch works with in the game folder, and how a run stops.
#pragma once

#include <string>

#include "core/fatal.h"
#include "platform/platform.h"
#include "words/words.h"

namespace patch {

inline constexpr const char* kPackName = "ResBank.vrx";
inline constexpr const char* kIndexName = "ResBank.zdx";
inline constexpr const char* kIndexTempName = "ResBank.zdx.new";
inline constexpr const char* kNoteName = "ResBank.vrx.rollback";  // kPackName + kNoteSuffix
// --undo reads from it one step per run that changed the pair.
inline constexpr const char* kUndoName = "ResBank.vrx.undo";
inline constexpr const char* kStagingName = "ICLO_TMP";
// The children write their containers and error texts in it, numbered by
// scan order.
inline constexpr const char* kWorkName = "ResBank.vrx.work";
inline constexpr const char* kChildName = "vrx";
// Earlier runs wrote a staged file's container beside it under the file's
// name and this suffix.
inline constexpr const char* kContainerSuffix = ".dat";

// Stops the run with the text on a line of its own.
[[noreturn]] inline void stop(const std::string& text,
                              core::Fatal::Stream stream = core::Fatal::Stream::err) {
    core::fail(text + "\n", stream);
}
// Runs step, and stops the run with the words of an error value it raises,
// so that the run's failure paths, which take back what it did, see a stop
// as from any other step.
template <class Step>
void stop_on_error(Step&& step) {
    try {
        step();
    } catch (const core::Error& error) {
        throw words::word(error);
    }
}
// Stops the run, with no text, once an interrupt came while the run's
// platform::InterruptWatch lives: its failure path removes what the run made
// or takes it back, and the watch's end lets the interrupt end the process.
inline void stop_if_interrupted() {
    if (platform::InterruptWatch::interrupted()) core::fail("", core::Fatal::Stream::err);
}
// Gives "<operation> <path>: <the system's reason for the last failed call>".
inline std::string failed(const char* operation, const std::string& path) {
    return std::string(operation) + " " + path + ": " + platform::last_error_text();
}

}  // namespace patch
