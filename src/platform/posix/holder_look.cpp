// The look for other holders of a file the way fuser(1) does, where no
// lease keeps other programs away: every process's open descriptors, seen in
// /proc, compared by device and inode with the file's. Only a look that saw
// every process of the system, and could examine each, shows that no one
// else holds the file; anything less counts as held. Nothing here allocates.
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/posix/holder_look.hpp"
#include "platform/posix/system.hpp"

namespace platform::posix {
namespace {

// The type of a proc file system (PROC_SUPER_MAGIC) and the inode of the
// initial PID namespace (PROC_PID_INIT_INO), both fixed by the kernel.
constexpr long proc_file_system_type = 0x9fa0;
constexpr std::uint64_t initial_pid_namespace = 0xEFFFFFFCU;
// No directory of /proc is read past this many entries, more than the
// kernel's largest number of processes, nor a file past this many reads.
constexpr std::uint64_t most_entries = std::uint64_t{1} << 22;
constexpr std::uint64_t most_reads = std::uint64_t{1} << 16;

// A file as the look compares it.
struct file_key {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const file_key&, const file_key&) = default;
};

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

// Calls each_line with every line of an open file (a line too long for the
// buffer is passed over) until it gives false; 0, or the errno of a failure.
template <typename line_handler>
int for_each_line(int file, line_handler&& each_line) {
    std::array<char, 4096> buffer{};
    std::size_t held = 0;
    bool passing_over = false;
    for (std::uint64_t reads = 0; reads < most_reads; ++reads) {
        const ssize_t count = ::read(file, buffer.data() + held, buffer.size() - held);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) {
            if (held > 0 && !passing_over) (void)each_line(std::string_view(buffer.data(), held));
            return 0;
        }
        const std::size_t end = held + static_cast<std::size_t>(count);
        std::size_t start = 0;
        for (std::size_t at = held; at < end; ++at) {
            if (buffer[at] != '\n') continue;
            if (!passing_over && !each_line(std::string_view(buffer.data() + start, at - start)))
                return 0;
            passing_over = false;
            start = at + 1;
        }
        if (start == 0 && end == buffer.size()) {
            passing_over = true;
            held = 0;
        } else {
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            held = end - start;
        }
    }
    return EFBIG;
}

// The text of a path under /proc, with a number in it.
struct proc_path {
    std::array<char, 64> text{};
    std::size_t length = 0;
    proc_path& operator<<(std::string_view part) {
        if (part.size() < text.size() - length) {
            std::memcpy(text.data() + length, part.data(), part.size());
            length += part.size();
        }
        return *this;
    }
    proc_path& operator<<(std::uint64_t number) {
        std::array<char, 24> digits{};
        const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
        return *this << std::string_view(digits.data(),
                                         static_cast<std::size_t>(written.ptr - digits.data()));
    }
    [[nodiscard]] const char* c_str() const { return text.data(); }
};

// The i-th field of text split at separator.
std::string_view field(std::string_view text, char separator, std::size_t wanted) {
    for (std::size_t index = 0; index < wanted; ++index) {
        const std::size_t next = text.find(separator);
        if (next == std::string_view::npos) return {};
        text.remove_prefix(next + 1);
    }
    return text.substr(0, text.find(separator));
}

// Whether a line of mountinfo mounts something on /proc, and if so whether
// it is a proc file system that hides no process (hidepid off).
std::optional<bool> proc_mount_shows_all(std::string_view line) {
    if (field(line, ' ', 4) != "/proc") return std::nullopt;
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) return false;
    const std::string_view described = line.substr(separator + 3);
    if (field(described, ' ', 0) != "proc") return false;
    std::string_view options = field(described, ' ', 2);
    for (std::size_t index = 0; !options.empty(); ++index) {
        const std::string_view option = field(options, ',', 0);
        if (option.rfind("hidepid=", 0) == 0 && option != "hidepid=0" && option != "hidepid=off")
            return false;
        if (option.size() >= options.size() || index > most_entries) break;
        options.remove_prefix(option.size() + 1);
    }
    return true;
}

// Whether the proc file system open as proc lists every process of the
// system: it is one, the mounts on /proc hide none from this process, and it
// belongs to the initial PID namespace. Its self names this process, which
// it shows only from this process's own PID namespace or one above it, so
// this process being in the initial one is enough.
bool shows_every_process(int proc) {
    struct statfs file_system {};
    if (fstatfs(proc, &file_system) != 0 || file_system.f_type != proc_file_system_type)
        return false;
    file_key pid_namespace;
    if (key_of(proc, "self/ns/pid", 0, pid_namespace) != 0 ||
        pid_namespace.inode != initial_pid_namespace)
        return false;
    const owned_descriptor mounts(openat(proc, "self/mountinfo", O_RDONLY | O_CLOEXEC));
    bool on_proc = false;
    bool all_shown = true;
    if (!mounts.valid() || for_each_line(mounts.get(), [&](std::string_view line) {
                               if (auto shown = proc_mount_shows_all(line)) {
                                   on_proc = true;
                                   all_shown = all_shown && *shown;
                               }
                               return true;
                           }) != 0)
        return false;
    return on_proc && all_shown;
}

// Whether the descriptor table at path under proc holds the file: EBUSY if
// it does, 0 if not or if its process has ended meanwhile, another errno if
// it cannot be examined. own is the one descriptor there that does not count
// (-1: none); any tells whether the table showed a descriptor at all.
int examine_table(int proc, const proc_path& path, std::int64_t own, const file_key& held,
                  bool& any) {
    const owned_descriptor table(openat(proc, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!table.valid()) return errno == ENOENT || errno == ESRCH ? 0 : errno;
    const int code = for_each_entry(table.get(), [&](std::string_view name) {
        const auto number = whole_number(name);
        if (!number) return 0;
        any = true;
        if (static_cast<std::int64_t>(*number) == own) return 0;
        file_key found;
        // name ends where the entry's name does, in the entry itself.
        const int failure = key_of(table.get(), name.data(), 0, found);
        if (failure == ENOENT) return 0;
        if (failure != 0) return failure;
        return found == held ? EBUSY : 0;
    });
    return code == ENOENT || code == ESRCH ? 0 : code;
}

// The same for every descriptor table of process pid. A process whose first
// thread has ended shows no descriptors in /proc/PID/fd, though its other
// threads may hold some: then theirs are examined.
int examine_process(int proc, std::uint64_t pid, std::int64_t own, const file_key& held) {
    bool any = false;
    proc_path table;
    table << pid << "/fd";
    if (int code = examine_table(proc, table, own, held, any); code != 0 || any) return code;
    proc_path threads;
    threads << pid << "/task";
    // The task directory counts a link for each thread besides its own two.
    struct stat listing {};
    if (fstatat(proc, threads.c_str(), &listing, 0) != 0)
        return errno == ENOENT || errno == ESRCH ? 0 : errno;
    if (listing.st_nlink <= 3) return 0;
    const owned_descriptor listed(
        openat(proc, threads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.valid()) return errno == ENOENT || errno == ESRCH ? 0 : errno;
    const int code = for_each_entry(listed.get(), [&](std::string_view name) {
        const auto thread = whole_number(name);
        if (!thread || *thread == pid) return 0;
        proc_path thread_table;
        thread_table << pid << "/task/" << *thread << "/fd";
        bool ignored = false;
        return examine_table(proc, thread_table, own, held, ignored);
    });
    return code == ENOENT || code == ESRCH ? 0 : code;
}

}  // namespace

status no_other_holder(int fd) {
    file_key held;
    if (key_of(fd, "", AT_EMPTY_PATH, held) != 0) return system_error(EBUSY);
    const owned_descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A /proc that cannot be opened shows nothing, so the file counts as held.
    // shows_every_process would refuse the closed descriptor as well, but only
    // through fstatfs's EBADF; this says so before anything of /proc is asked.
    if (!proc.valid() || !shows_every_process(proc.get())) return system_error(EBUSY);
    const auto self = static_cast<std::uint64_t>(getpid());
    const int code = for_each_entry(proc.get(), [&](std::string_view name) {
        const auto pid = whole_number(name);
        if (!pid) return 0;
        return examine_process(proc.get(), *pid, *pid == self ? fd : -1, held);
    });
    if (code != 0) return system_error(EBUSY);
    return std::nullopt;
}

}  // namespace platform::posix
