// Making the lone containers: one child vrx per staged file, several at
// once. A child costs mostly its start-up and the wait for the disk, not
// this process's time, so children = cores keeps the machine busy. The
// calling thread takes the results strictly in scan order and prints them,
// so the error stream and the first failure reported are those of a run
// that went one by one.
#include <algorithm>
#include <exception>
#include <new>

#include "core/ordered_work.h"
#include "core/settings.h"
#include "vrxpatch/children.h"
#include "vrxpatch/game_folder.h"

namespace patch {

namespace {

constexpr unsigned kMaxChildren = 64;

// Gives what the child wrote on its error stream, ending with a line break,
// or "" when it wrote nothing.
std::string child_text(platform::ErrorCapture& errors) {
    auto [text, total] = errors.take();
    if (total > text.size()) text += "\n[" + std::to_string(total - text.size()) + " more bytes]";
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

// Runs make_container and turns any other exception into the stop it would
// have been on the calling thread. After an interrupt no child starts, and
// one that ran meanwhile, interrupted too, is no failure of its own.
ContainerResult make_guarded(const StagedFile& file, platform::ErrorCapture& errors) {
    try {
        stop_if_interrupted();
        ContainerResult result = make_container(file, errors);
        stop_if_interrupted();
        return result;
    } catch (core::Fatal& interrupt) {
        ContainerResult result;
        result.failure = std::move(interrupt);
        return result;
    } catch (const std::bad_alloc&) {
        ContainerResult result;
        result.failure = core::Fatal{"out of memory\n", core::Fatal::Stream::err};
        return result;
    } catch (const std::exception& e) {
        ContainerResult result;
        result.failure =
            core::Fatal{"\nError: " + std::string(e.what()) + "\n", core::Fatal::Stream::err};
        return result;
    }
}

}  // namespace

void run_child_vrx(std::string& log, const std::string& f, const std::string& out,
                   platform::ErrorCapture& errors) {
    const std::optional<std::string> program =
        platform::find_program(kChildName, platform::self_dir());
    platform::ChildResult child;
    if (program) child = platform::run_program(*program, {"-b", out, f}, &errors);
    log += f + "\n";
    std::string error;
    if (!program)
        error = std::string(kChildName) + platform::kProgramSuffix +
                " was not found beside vrxpatch nor on PATH: put both programs in one folder";
    else if (!child.started)
        error = "fork/exec " + *program + ": " + child.error;
    else if (child.exit_status != 0)
        error = "exit status " + std::to_string(child.exit_status);
    if (!error.empty()) {
        // The child's own reason comes first: "exit status 1" alone says nothing.
        if (child.started) log += child_text(errors);
        stop(error);
    }
    // Emptied for the next child.
    errors.take();
    log += "building " + f + "\n";
}

ContainerResult make_container(const StagedFile& file, platform::ErrorCapture& errors) {
    ContainerResult result;
    result.progress = file.disk + "\n";
    try {
        const std::string path = container_path(file);
        run_child_vrx(result.progress, file.disk, path, errors);
        auto container = platform::File::open(path, platform::File::Mode::read);
        if (!container)
            stop("open " + path + ": " + platform::last_error_text(), core::Fatal::Stream::out);
        const int64_t size = container->size();
        std::array<uint8_t, format::kMagicSize> head{};
        const size_t got = container->read(head.data(), head.size());
        if (size < static_cast<int64_t>(format::kContainerOverhead) || got != head.size() ||
            !format::has_magic(head))
            stop(path + ": not a container made by vrx (" + std::to_string(size) + " bytes)");
        // Chunk counts and the reader's 32-bit offsets need sizes below 2 GiB.
        if (static_cast<uint64_t>(size) >= format::kSizeLimit)
            stop(path + ": container too large (" + std::to_string(size) + " bytes)");
        result.size = static_cast<uint32_t>(size);
    } catch (core::Fatal& failure) {
        result.failure = std::move(failure);
    }
    return result;
}

unsigned child_workers(std::optional<unsigned> threads_setting, unsigned cores) {
    return core::thread_count(threads_setting, cores, kMaxChildren, kMaxChildren);
}

void make_containers(std::vector<StagedFile>& staged, const core::Output& output,
                     unsigned workers) {
    const size_t count = staged.size();
    const unsigned at_once = std::max(1u, static_cast<unsigned>(std::min<size_t>(workers, count)));
    // A capture of the error streams of the children that each thread runs,
    // workers' and the calling thread's (at_once at most); made first, so
    // that it outlives the workers.
    std::vector<platform::ErrorCapture> captures(at_once, platform::ErrorCapture(kChildTextLimit));
    using Children = core::OrderedWork<ContainerResult>;
    // The calling thread runs a child too whenever no worker has begun the
    // file it takes next: at_once children at most. A child is heavy, so a
    // worker claims one file at a time, and once a failure is known no child
    // starts behind it.
    Children children(at_once - 1,
                      [&](ContainerResult& result, Children::Lease& lease) {
                          result = make_guarded(staged[lease.index()], captures[lease.worker()]);
                          if (result.failure) throw *result.failure;
                      },
                      {.batch = 1, .stop_after_error = true});
    for (size_t i = 0; i < count; ++i) children.add({});
    children.close();

    for (size_t i = 0; i < count; ++i) {
        std::exception_ptr failure;
        try {
            children.take(i);
        } catch (...) {
            failure = std::current_exception();
        }
        // The file's lines come before its stop; -q keeps only those of a failure.
        if (failure)
            output.write_text(core::Stream::err, children.job(i).progress);
        else
            output.progress_text(core::Stream::err, children.job(i).progress);
        if (failure) std::rethrow_exception(failure);
        staged[i].container = children.job(i).size;
    }
}

}  // namespace patch
