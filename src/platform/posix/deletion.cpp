// Holding a file for its deletion on POSIX: a write lease where the system
// grants one, else the look for other holders, and the deletion itself.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "platform/deletion.hpp"
#include "platform/files.hpp"
#include "platform/posix/holder_look.hpp"
#include "platform/posix/system.hpp"
#include "platform/primitives.hpp"

namespace platform {
using namespace posix;

// The descriptor of the file held, and whether a lease keeps other programs
// from opening it; the lease goes with the hold.
template <>
struct system_state<deletion_hold> {
    explicit system_state(int descriptor) : opened(descriptor) {}
    system_state(const system_state&) = delete;
    system_state& operator=(const system_state&) = delete;
    ~system_state() {
        if (leased) (void)fcntl(opened, F_SETLEASE, F_UNLCK);
    }
    int opened;
    bool leased = false;
};

template <>
void system_state_deleter<deletion_hold>::operator()(system_state<deletion_hold>* held) const {
    delete held;
}

namespace {

// The lease-break signal would end the process; a run that holds a lease
// learns of a break by asking, not from the signal.
void ignore_lease_breaks() {
    static const bool ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
    (void)ignored;
}

}  // namespace

result<owned_system_state<deletion_hold>> deletion_hold::begin(std::string_view /*name*/,
                                                               file_identity /*expected*/,
                                                               file& opened) {
    ignore_lease_breaks();
    auto* held = new (std::nothrow) system_state<deletion_hold>{descriptor(opened.handle_)};
    if (held == nullptr) return system_error(ENOMEM);
    return owned_system_state<deletion_hold>(held);
}

// A write lease is granted only while no other descriptor of the file is
// open anywhere, and makes every later open wait until it is released. Where
// the system grants no lease at all the file is held without one.
result<deletion_hold::attempt> deletion_hold::try_once(system_state<deletion_hold>& held,
                                                       other_holders others) {
    if (others == other_holders::do_not_matter) return attempt::unguarded;
    if (fcntl(held.opened, F_SETLEASE, F_WRLCK) == 0) {
        held.leased = true;
        return attempt::alone;
    }
    return errno == EAGAIN ? attempt::busy : attempt::unguarded;
}

bool deletion_hold::others_wait() { return true; }

// The descriptor is the caller's own throughout.
void deletion_hold::hand_back(system_state<deletion_hold>& /*held*/, file& /*opened*/,
                              bool /*alone*/) {}

void deletion_hold::let_go(system_state<deletion_hold>& held, file& /*opened*/) {
    if (held.leased) (void)fcntl(held.opened, F_SETLEASE, F_UNLCK);
    held.leased = false;
}

// A lease that is no longer a plain write lease is being broken: another
// program is waiting to open the file. Without a lease only a look at every
// process's open files can show that no other program has the file open;
// once the file is gone there is nothing more such a look could show.
bool deletion_hold::still_alone() {
    if (state_->leased)
        return fcntl(state_->opened, F_GETLEASE) == F_WRLCK &&
               succeeded(no_holder_beside_the_lease(state_->opened));
    return deleted_ || others_ == other_holders::do_not_matter ||
           succeeded(no_other_holder(state_->opened));
}

namespace {

// Whether the file's data changed in the last minute, or its time lies
// ahead of the clock (a clock set back): a program may be at work on it.
// Where that cannot be told, one may be.
bool written_lately(int fd) {
    // describe gives the time in nanoseconds here.
    constexpr std::int64_t lately = 60'000'000'000;
    const result<file_status> described = primitives::describe(fd);
    struct timespec now {};
    if (!described.ok() || clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
    const std::int64_t at = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    return at - described.value().modified < lately;
}

}  // namespace

// An open that found the file before its name went breaks the lease only
// once it runs again: on a busy machine, or behind an on-access scanner that
// holds each open for up to a tenth of a second, that takes a while. Where
// a program wrote the file lately, and so may be opening it again, the
// lease is held that long before it is asked; a file left alone for longer
// is asked at once, and its run pays nothing.
bool deletion_hold::opened_in_the_deletion() {
    if (!deleted_ || !state_->leased) return false;
    if (written_lately(state_->opened)) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return fcntl(state_->opened, F_GETLEASE) != F_WRLCK;
}

// The rename moves the name itself, never what a link reaches, and
// RENAME_NOREPLACE keeps it from taking the place of a file of that name.
// Where the kernel or the file system refuses that rename (as older kernels
// and some file systems, such as network ones, do), or the name is taken,
// the file is unlinked, as it always was before: its text is then taken in
// only by a run that lives to do it.
status deletion_hold::delete_held(std::string_view set_aside_name) {
#ifdef RENAME_NOREPLACE
    if (!set_aside_name.empty()) {
        const std::string set_aside_path(set_aside_name);
        if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, set_aside_path.c_str(),
                        RENAME_NOREPLACE) == 0) {
            set_aside_ = set_aside_path;
            return std::nullopt;
        }
    }
#else
    (void)set_aside_name;
#endif
    if (::unlink(name_.c_str()) != 0) return system_error();
    return std::nullopt;
}

status deletion_hold::delete_name(std::string_view name) {
    if (::unlink(std::string(name).c_str()) != 0) return system_error();
    return std::nullopt;
}
}  // namespace platform
