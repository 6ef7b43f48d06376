// Temp files and second names beside a target, the same on every system:
// the unique name, its retries, and its place on the interrupt list until
// forget_temp, over the system's calls of os.h.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/file_internal.h"
#include "platform/platform.h"

namespace platform {

namespace {

// The temp files and second names on the interrupt list, by their paths:
// a slot's name points at the path its entry holds, which stays until
// forget_temp has given the slot back. Never destroyed, as the list.
struct ListedTemps {
    std::mutex mutex;
    std::unordered_map<std::string, detail::InterruptSlot*> slots;
};
detail::Lasting<ListedTemps> g_listed;

// Makes a file or a name at path, make() giving 0 or the reason, and puts it
// on the interrupt list in the same MakingListedFile. Every path is new: the
// tag's count only grows.
template <class Make>
detail::SystemError make_listed(const std::string& path, Make make) {
    detail::install_interrupt_handler();
    detail::InterruptSlot& slot = detail::take_interrupt_slot();
    const char* name = nullptr;
    {
        std::lock_guard lock(g_listed->mutex);
        name = g_listed->slots.emplace(path, &slot).first->first.c_str();
    }
    detail::SystemError error = 0;
    {
        const detail::MakingListedFile making;
        // Inside: an interrupt the seam sends meets the file's making.
        detail::fault_point();
        error = make();
        if (error == 0) detail::list_for_interrupt(slot, -1, name);
    }
    if (error != 0) {
        std::lock_guard lock(g_listed->mutex);
        g_listed->slots.erase(path);
    }
    return error;
}

}  // namespace

std::string detail::unique_tag() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char tag[64];
    std::snprintf(tag, sizeof tag, "%llu-%u-%llx", static_cast<unsigned long long>(process_id()),
                  counter++, static_cast<unsigned long long>(now) & 0xFFFFFFULL);
    return tag;
}

std::optional<File> create_temp_beside(const std::string& target) {
    const std::string full = absolute_path(target);
    for (int attempt = 0;; ++attempt) {
        const std::string path = full + ".tmp-" + detail::unique_tag();
        intptr_t handle = -1;
        // A name that exists, a link included, is never opened.
        const detail::SystemError error = make_listed(path, [&] {
            detail::SystemError why = 0;
            handle = detail::create_exclusive(path, why);
            return why;
        });
        if (error != 0) {
            if (detail::is_already_there(error) && attempt < 100) continue;
            detail::set_last_error(error);
            return std::nullopt;
        }
        std::FILE* stream = detail::stream_of_new_file(handle);
        if (!stream) {
            detail::remove_path_now(path);
            forget_temp(path);
            return std::nullopt;
        }
        return File(stream, path);
    }
}

std::optional<std::string> link_beside(const std::string& target) {
    const std::string full = absolute_path(target);
    for (int attempt = 0;; ++attempt) {
        const std::string path = full + ".tmp-" + detail::unique_tag();
        const detail::SystemError error =
            make_listed(path, [&] { return detail::make_hard_link(full, path); });
        if (error == 0) return path;
        if (detail::is_already_there(error) && attempt < 100) continue;
        detail::set_last_error(error);
        return std::nullopt;
    }
}

void forget_temp(const std::string& path) {
    detail::InterruptSlot* slot = nullptr;
    {
        std::lock_guard lock(g_listed->mutex);
        const auto found = g_listed->slots.find(path);
        if (found == g_listed->slots.end()) return;
        slot = found->second;
    }
    // Once the clean-up has begun, this waits for the end: the name stays.
    detail::release_interrupt_slot(*slot);
    std::lock_guard lock(g_listed->mutex);
    g_listed->slots.erase(path);
}

}  // namespace platform
