// The look for other holders of a file the way fuser(1) does, where no
// lease keeps other programs away: the walk of every process in /proc, and
// of its descriptor tables and those of each thread that has one of its own,
// compared by device and inode with the file's (and, on an overlay, with the
// file of its upper layer, which programs outside the overlay open directly).
// Its mappings, its io_uring instances and the mounts have files of their own.
// Only a look that saw every process of the system, and could examine each,
// shows that no one else holds the file; anything less counts as held.
// The processes are examined on as many threads as the run may use, up to a
// few, since the look costs the kernel tens of microseconds a process and
// the machine may have thousands.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/holder_look.hpp"
#include "platform/posix/holder_parts.hpp"
#include "platform/posix/system.hpp"

namespace platform::posix {

// The key of name in directory, following a link; 0, or the errno of the
// failure. Cached attributes are enough, so that a file on an unreachable
// network file system does not stop the look.
int key_of(int directory, const char* name, int flags, file_key& key) {
#if defined(STATX_INO)
    struct statx found {};
    if (statx(directory, name, flags | AT_STATX_DONT_SYNC, STATX_INO, &found) != 0) return errno;
    key = {found.stx_dev_major, found.stx_dev_minor, found.stx_ino};
#else
    struct stat found {};
    if (fstatat(directory, name, &found, flags) != 0) return errno;
    key = {major(found.st_dev), minor(found.st_dev), static_cast<std::uint64_t>(found.st_ino)};
#endif
    return 0;
}

namespace {

// The type of an overlay (OVERLAYFS_SUPER_MAGIC), fixed by the kernel.
constexpr long overlay_file_system_type = 0x794c7630;

// Calls each_name with the name of every entry of an open directory until it
// gives a code other than 0, and gives that code; 0 at the end, or the errno
// of a failure.
template <typename name_handler>
int for_each_entry(int directory, name_handler&& each_name) {
    alignas(dirent64) std::array<char, 16384> buffer{};
    std::uint64_t seen = 0;
    for (;;) {
        const ssize_t count = getdents64(directory, buffer.data(), buffer.size());
        if (count < 0) return errno;
        if (count == 0) return 0;
        for (std::size_t at = 0; at < static_cast<std::size_t>(count);) {
            unsigned short length = 0;
            std::memcpy(&length, buffer.data() + at + offsetof(dirent64, d_reclen), sizeof length);
            if (length == 0 || ++seen > most_entries) return E2BIG;
            if (int code =
                    each_name(std::string_view(buffer.data() + at + offsetof(dirent64, d_name))))
                return code;
            at += length;
        }
    }
}

// Whether the descriptor table at path under process (its directory in
// /proc) holds the file, itself or through an io_uring's registered files:
// EBUSY if it does, 0 if not or if the process has ended meanwhile, another
// errno if it cannot be examined. own is the one descriptor there that does
// not count (-1: none); info is the table's fdinfo directory.
int examine_table(const look& seen, int process, const char* path, const char* info,
                  std::int64_t own, ring_list& rings) {
    const owned_descriptor table(openat(process, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!table.valid()) return unless_gone(errno);
    const int code = for_each_entry(table.get(), [&](std::string_view name) {
        const auto number = whole_number(name);
        if (!number || static_cast<std::int64_t>(*number) == own) return 0;
        file_key found;
        // name ends where the entry's name does, in the entry itself.
        if (const int failure = key_of(table.get(), name.data(), 0, found); failure != 0)
            return failure == ENOENT ? 0 : failure;
        if (seen.holds(found)) return EBUSY;
        if (!seen.anonymous_device(found)) return 0;
        std::array<char, 32> target{};
        const ssize_t length = readlinkat(table.get(), name.data(), target.data(), target.size());
        if (length < 0) return unless_gone(errno);
        if (std::string_view(target.data(), static_cast<std::size_t>(length)) !=
            "anon_inode:[io_uring]")
            return 0;
        rings.add(found);
        proc_path ring;
        ring << info << "/" << *number;
        return examine_ring(process, ring);
    });
    return unless_gone(code);
}

// Whether a thread other than process pid's first one has a descriptor
// table of its own (it called unshare(CLONE_FILES), or the first thread has
// ended); where kcmp cannot tell, it may have.
bool has_a_table_of_its_own(std::uint64_t pid, std::uint64_t thread) {
    return syscall(SYS_kcmp, static_cast<pid_t>(pid), static_cast<pid_t>(thread), KCMP_FILES, 0,
                   0) != 0;
}

// The same for the tables of process pid's threads besides its first.
int examine_threads(const look& seen, int process, std::uint64_t pid, ring_list& rings) {
    // The task directory counts a link for each thread besides its own two.
    struct stat listing {};
    if (fstatat(process, "task", &listing, 0) != 0) return unless_gone(errno);
    if (listing.st_nlink <= 3) return 0;
    const owned_descriptor listed(openat(process, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.valid()) return unless_gone(errno);
    const int code = for_each_entry(listed.get(), [&](std::string_view name) {
        const auto thread = whole_number(name);
        if (!thread || *thread == pid || !has_a_table_of_its_own(pid, *thread)) return 0;
        proc_path table;
        table << "task/" << *thread << "/fd";
        proc_path info;
        info << "task/" << *thread << "/fdinfo";
        return examine_table(seen, process, table.c_str(), info.c_str(), -1, rings);
    });
    return unless_gone(code);
}

// Whether process pid holds the file in any of the ways above. Its
// directory must be the proc file system's own: one that a mount covers
// shows another process, or none.
int examine_process(const look& seen, std::uint64_t pid, std::int64_t own) {
    proc_path name;
    name << pid;
    const owned_descriptor process(
        openat(seen.proc, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process.valid()) return unless_gone(errno);
    if (seen.proc_mount && mount_of(process.get()) != seen.proc_mount) return EXDEV;
    ring_list rings;
    if (int code = examine_table(seen, process.get(), "fd", "fdinfo", own, rings); code != 0)
        return code;
    if (int code = examine_threads(seen, process.get(), pid, rings); code != 0) return code;
    return examine_mappings(seen, process.get(), rings);
}

// The processes that /proc lists; none where the list cannot be read whole
// or held, so that the look shows nothing.
std::optional<std::vector<std::uint64_t>> listed_processes(int proc) {
    try {
        std::vector<std::uint64_t> listed;
        listed.reserve(4096);
        const int code = for_each_entry(proc, [&](std::string_view name) {
            if (const auto pid = whole_number(name)) listed.push_back(*pid);
            return 0;
        });
        if (code != 0) return std::nullopt;
        return listed;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// No look uses more threads than this, nor gives a thread fewer processes
// than the second, whose examination outweighs starting it.
constexpr unsigned most_threads = 8;
constexpr std::size_t processes_a_thread = 256;

// How many threads the look at count processes uses: no more than the CPUs
// this run may use.
unsigned threads_for(std::size_t count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    return static_cast<unsigned>(std::max<std::size_t>(
        1, std::min({static_cast<std::size_t>(cpus), std::size_t{most_threads},
                     count / processes_a_thread})));
}

// The examination of the listed processes that the look's threads share:
// each takes the next process until all are examined or one has shown the
// verdict, the first code that ends the look.
struct shared_examination {
    const look& seen;
    const std::vector<std::uint64_t>& listed;
    std::uint64_t self;
    int fd;
    bool beside_a_lease;
    std::atomic<std::size_t> next{0};
    std::atomic<int> verdict{0};

    void work() {
        while (verdict.load(std::memory_order_relaxed) == 0) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= listed.size()) return;
            const std::uint64_t pid = listed[index];
            const int found = examine_process(seen, pid, pid == self ? fd : -1);
            if (found == 0 || (beside_a_lease && found != EBUSY)) continue;
            int none = 0;
            verdict.compare_exchange_strong(none, found);
        }
    }
};

// Examines every listed process, on several threads where there are many;
// the verdict, or 0 where every process was examined and none holds the file.
int examine_processes(const look& seen, const std::vector<std::uint64_t>& listed, int fd,
                      bool beside_a_lease) {
    shared_examination examination{seen, listed, static_cast<std::uint64_t>(getpid()), fd,
                                   beside_a_lease};
    std::vector<std::thread> helpers;
    try {
        const unsigned wanted = threads_for(listed.size());
        helpers.reserve(wanted - 1);
        while (helpers.size() + 1 < wanted) helpers.emplace_back([&] { examination.work(); });
    } catch (...) {
        // A thread that cannot be started leaves its share to the others.
    }
    examination.work();
    for (std::thread& helper : helpers) helper.join();
    return examination.verdict.load();
}

// Sets up what the look compares for the file open as fd; false where that
// cannot be done, and so nothing can be shown.
bool prepare(look& seen, int proc, int fd) {
    seen.proc = proc;
    if (key_of(fd, "", AT_EMPTY_PATH, seen.held) != 0) return false;
    struct statfs file_system {};
    if (fstatfs(fd, &file_system) != 0) return false;
    if (file_system.f_type == overlay_file_system_type) {
        seen.upper = upper_file_of(proc, fd, seen.held);
        if (!seen.upper) return false;
    }
    const owned_descriptor anonymous(eventfd(0, EFD_CLOEXEC));
    if (!anonymous.valid() || key_of(anonymous.get(), "", AT_EMPTY_PATH, seen.anonymous) != 0)
        return false;
    seen.proc_mount = mount_of(proc);
    seen.mappings_answer_queries = mappings_answer_queries(proc);
    return true;
}

// The look for holders of the file open as fd. Beside a lease it only adds
// to what the lease shows: a holder it finds keeps the file, but a process it
// cannot see or examine does not, for the lease has already shown the file
// free of every program that reaches it through its own file system.
status look_for_holders(int fd, bool beside_a_lease) {
    const status unknown = beside_a_lease ? status{} : status{system_error(EBUSY)};
    const owned_descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    look seen;
    // A /proc that cannot be opened shows nothing, so the file counts as held.
    // shows_every_process would refuse the closed descriptor as well, but only
    // through fstatfs's EBADF; this says so before anything of /proc is asked.
    if (!proc.valid() || !shows_every_process(proc.get()) || !prepare(seen, proc.get(), fd))
        return unknown;
    const auto listed = listed_processes(proc.get());
    if (!listed) return unknown;
    const int code = examine_processes(seen, *listed, fd, beside_a_lease);
    if (code == EBUSY) return system_error(EBUSY);
    return code == 0 ? status{} : unknown;
}

}  // namespace

status no_other_holder(int fd) { return look_for_holders(fd, false); }

status no_holder_beside_the_lease(int fd) {
    struct statfs file_system {};
    if (fstatfs(fd, &file_system) != 0) return system_error(EBUSY);
    if (file_system.f_type != overlay_file_system_type) return std::nullopt;
    return look_for_holders(fd, true);
}

}  // namespace platform::posix
