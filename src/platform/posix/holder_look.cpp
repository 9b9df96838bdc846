// The look for other holders of a file the way fuser(1) does, where no
// lease keeps other programs away: every process's open descriptors, its
// mappings and the files its io_uring instances have registered, and the
// descriptor table of each thread that has one of its own, seen in /proc and
// compared by device and inode with the file's (and, on an overlay, with the
// file of its upper layer, which programs outside the overlay open directly).
// Only a look that saw every process of the system, and could examine each,
// shows that no one else holds the file; anything less counts as held.
// Nothing here allocates.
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
#include <linux/kcmp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/holder_look.hpp"
#include "platform/posix/system.hpp"

namespace platform::posix {
namespace {

// The types of a proc file system (PROC_SUPER_MAGIC) and of an overlay
// (OVERLAYFS_SUPER_MAGIC), and the inode of the initial PID namespace
// (PROC_PID_INIT_INO), all fixed by the kernel.
constexpr long proc_file_system_type = 0x9fa0;
constexpr long overlay_file_system_type = 0x794c7630;
constexpr std::uint64_t initial_pid_namespace = 0xEFFFFFFCU;
// No directory of /proc is read past this many entries, more than the
// kernel's largest number of processes, nor a file past this many reads.
constexpr std::uint64_t most_entries = std::uint64_t{1} << 22;
constexpr std::uint64_t most_reads = std::uint64_t{1} << 16;
// The io_uring instances of one process that the look tells apart.
constexpr std::size_t most_rings = 16;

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

// The text of a path, as long as the system allows one.
struct path_text {
    std::array<char, 4096> text{};
    std::size_t length = 0;
    bool append(std::string_view part) {
        if (part.size() >= text.size() - length) return false;
        std::memcpy(text.data() + length, part.data(), part.size());
        length += part.size();
        text[length] = '\0';
        return true;
    }
    [[nodiscard]] std::string_view view() const { return {text.data(), length}; }
    [[nodiscard]] const char* c_str() const { return text.data(); }
};

// A field of mountinfo with the kernel's octal escapes ("\040" for a space)
// undone, appended to out; false where it does not fit or is malformed.
bool append_unescaped(std::string_view field_text, path_text& out) {
    for (std::size_t at = 0; at < field_text.size(); ++at) {
        char character = field_text[at];
        if (character == '\\') {
            if (at + 3 >= field_text.size()) return false;
            unsigned value = 0;
            for (std::size_t digit = 1; digit <= 3; ++digit) {
                const char octal = field_text[at + digit];
                if (octal < '0' || octal > '7') return false;
                value = value * 8 + static_cast<unsigned>(octal - '0');
            }
            character = static_cast<char>(value);
            at += 3;
        }
        if (!out.append(std::string_view(&character, 1))) return false;
    }
    return true;
}

// The mount that descriptor fd is on, where the system tells.
std::optional<std::uint64_t> mount_of(int fd) {
#if defined(STATX_MNT_ID)
    struct statx found {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &found) == 0 &&
        (found.stx_mask & STATX_MNT_ID) != 0)
        return found.stx_mnt_id;
#else
    (void)fd;
#endif
    return std::nullopt;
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

// Whether a line of mountinfo mounts something over a process's or a
// thread's own directory of /proc (/proc/PID, /proc/PID/task/TID), which
// then hides that process from the look.
bool covers_a_process(std::string_view line) {
    std::string_view point = field(line, ' ', 4);
    if (point.rfind("/proc/", 0) != 0) return false;
    point.remove_prefix(6);
    const std::string_view process = field(point, '/', 0);
    if (!whole_number(process)) return false;
    if (process.size() == point.size()) return true;
    point.remove_prefix(process.size() + 1);
    return point.rfind("task/", 0) == 0 && whole_number(point.substr(5)).has_value();
}

// Whether the proc file system open as proc lists every process of the
// system: it is one, the mounts on /proc hide none from this process, none
// covers a process's directory, and it belongs to the initial PID namespace.
// Its self names this process, which it shows only from this process's own
// PID namespace or one above it, so this process being in the initial one
// is enough.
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
                               all_shown = all_shown && !covers_a_process(line);
                               return true;
                           }) != 0)
        return false;
    return on_proc && all_shown;
}

// Where a mountinfo line for mount describes an overlay, the place of the
// file whose path in the overlay's tree is at: its upper directory joined to
// the path below the mount's root. False where it cannot be told.
bool upper_path_in(std::string_view line, std::string_view at, path_text& directory,
                   path_text& below) {
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) return false;
    const std::string_view described = line.substr(separator + 3);
    if (field(described, ' ', 0) != "overlay") return false;
    path_text root;
    path_text point;
    if (!append_unescaped(field(line, ' ', 3), root) ||
        !append_unescaped(field(line, ' ', 4), point))
        return false;
    if (point.view() != "/") {
        if (at.rfind(point.view(), 0) != 0 || at.size() <= point.length || at[point.length] != '/')
            return false;
        at.remove_prefix(point.length);
    }
    if (!below.append(root.view() == "/" ? "" : root.view()) || !below.append(at)) return false;
    std::string_view options = field(described, ' ', 2);
    for (std::size_t index = 0; !options.empty() && index < most_entries; ++index) {
        const std::string_view option = field(options, ',', 0);
        if (option.rfind("upperdir=", 0) == 0) return append_unescaped(option.substr(9), directory);
        if (option.size() >= options.size()) break;
        options.remove_prefix(option.size() + 1);
    }
    return false;
}

// The key of the file at path (from "/") below directory, following no
// link on the way; false where a part is missing or is a link.
bool key_below(int directory, std::string_view path, file_key& key) {
    owned_descriptor reached(fcntl(directory, F_DUPFD_CLOEXEC, 0));
    for (std::size_t index = 0; reached.valid() && index < most_entries; ++index) {
        if (path.empty()) return key_of(reached.get(), "", AT_EMPTY_PATH, key) == 0;
        if (path.front() != '/') return false;
        path.remove_prefix(1);
        const std::string_view part = path.substr(0, path.find('/'));
        path_text name;
        if (part.empty() || part == "." || part == ".." || !name.append(part)) return false;
        path.remove_prefix(part.size());
        reached =
            owned_descriptor(openat(reached.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    return false;
}

// The key of the upper layer's file behind a file of an overlay: found from
// the overlay's upperdir and the file's path, and taken only where its inode
// is the one the overlay shows for the file, as an overlay does for a file
// of its upper layer.
std::optional<file_key> upper_file_of(int proc, int fd, const file_key& held) {
    const auto mount = mount_of(fd);
    if (!mount) return std::nullopt;
    proc_path link;
    link << "self/fd/" << static_cast<std::uint64_t>(fd);
    std::array<char, 4096> named{};
    const ssize_t length = readlinkat(proc, link.c_str(), named.data(), named.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= named.size()) return std::nullopt;
    const std::string_view at(named.data(), static_cast<std::size_t>(length));
    const owned_descriptor mounts(openat(proc, "self/mountinfo", O_RDONLY | O_CLOEXEC));
    path_text directory;
    path_text below;
    bool found = false;
    if (!mounts.valid() ||
        for_each_line(mounts.get(),
                      [&](std::string_view line) {
                          if (whole_number(field(line, ' ', 0)) != *mount) return true;
                          found = upper_path_in(line, at, directory, below);
                          return false;
                      }) != 0 ||
        !found)
        return std::nullopt;
    const owned_descriptor upper(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    file_key key;
    if (!upper.valid() || !key_below(upper.get(), below.view(), key) || key.inode != held.inode)
        return std::nullopt;
    return key;
}

// What the look compares and how it reads /proc.
struct look {
    int proc = -1;
    std::optional<std::uint64_t> proc_mount;
    file_key held;
    std::optional<file_key> upper;
    // The device of the anonymous inodes, io_uring's among them.
    file_key anonymous;
    // Whether maps answers the query of one mapping (mapping_query below).
    bool mappings_answer_queries = false;
    [[nodiscard]] bool holds(const file_key& key) const {
        return key == held || (upper && key == *upper);
    }
    [[nodiscard]] bool anonymous_device(const file_key& key) const {
        return key.major == anonymous.major && key.minor == anonymous.minor;
    }
};

// The io_uring instances a process has open, as its mappings name them.
struct ring_list {
    std::array<file_key, most_rings> keys{};
    std::size_t count = 0;
    bool overflowed = false;
    void add(const file_key& key) {
        for (std::size_t index = 0; index < count; ++index)
            if (keys[index] == key) return;
        if (count == keys.size()) {
            overflowed = true;
            return;
        }
        keys[count++] = key;
    }
    [[nodiscard]] bool has(const file_key& key) const {
        for (std::size_t index = 0; index < count; ++index)
            if (keys[index] == key) return true;
        return overflowed;
    }
};

int unless_gone(int code) { return code == ENOENT || code == ESRCH ? 0 : code; }

// Whether the io_uring whose fdinfo is at path has files registered, which
// it holds with no descriptor of their own: EBUSY if it has, 0 if not, or
// the errno that kept it from being read. fdinfo names them by path alone,
// which cannot show that one is not the file, so any counts.
int examine_ring(int process, const proc_path& path) {
    const owned_descriptor info(openat(process, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info.valid()) return unless_gone(errno);
    std::optional<std::uint64_t> registered;
    const int code = for_each_line(info.get(), [&](std::string_view line) {
        if (line.rfind("UserFiles:", 0) != 0) return true;
        line.remove_prefix(10);
        while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
            line.remove_prefix(1);
        registered = whole_number(line);
        return false;
    });
    if (code != 0) return unless_gone(code);
    if (!registered) return EPROTO;
    return *registered == 0 ? 0 : EBUSY;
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

// The next field of a line of maps, whose fields spaces separate.
std::string_view next_field(std::string_view& line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::string_view found = line.substr(0, line.find(' '));
    line.remove_prefix(found.size());
    return found;
}

// The key of the file a line of maps maps ("start-end perms offset
// major:minor inode path"), the device in hexadecimal; none for a mapping of
// no file.
std::optional<file_key> mapped_key(std::string_view& line) {
    for (int skipped = 0; skipped < 3; ++skipped) (void)next_field(line);
    const std::string_view device = next_field(line);
    const std::string_view inode = next_field(line);
    const std::size_t colon = device.find(':');
    file_key key;
    const auto major = std::from_chars(device.data(), device.data() + colon, key.major, 16);
    const auto minor =
        std::from_chars(device.data() + colon + 1, device.data() + device.size(), key.minor, 16);
    const auto number = whole_number(inode);
    if (colon == std::string_view::npos || major.ec != std::errc() || minor.ec != std::errc() ||
        !number || *number == 0)
        return std::nullopt;
    key.inode = *number;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return key;
}

// Whether a mapping with key and name holds the file for the look: it maps
// the file, or an io_uring that none of the process's descriptor tables
// shows, whose registered files cannot be examined.
bool mapping_holds(const look& seen, const file_key& key, std::string_view name,
                   const ring_list& rings) {
    return seen.holds(key) ||
           (seen.anonymous_device(key) && name == "anon_inode:[io_uring]" && !rings.has(key));
}

// The mappings of an open maps file read as text.
int examine_mapping_lines(const look& seen, int maps, const ring_list& rings) {
    int verdict = 0;
    const int code = for_each_line(maps, [&](std::string_view line) {
        const auto key = mapped_key(line);
        if (key && mapping_holds(seen, *key, line, rings)) verdict = EBUSY;
        return verdict == 0;
    });
    return code != 0 ? unless_gone(code) : verdict;
}

// The question that an open maps file answers by ioctl (PROCMAP_QUERY, from
// Linux 6.11) about one mapping, which spares the kernel writing out the
// text of every mapping: the look asks only for mappings of files.
struct mapping_query {
    std::uint64_t size = sizeof(mapping_query);
    std::uint64_t query_flags = 0;
    std::uint64_t query_address = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t flags = 0;
    std::uint64_t page_size = 0;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t name_size = 0;
    std::uint32_t build_id_size = 0;
    std::uint64_t name_address = 0;
    std::uint64_t build_id_address = 0;
};
constexpr unsigned long mapping_query_request = _IOWR('f', 17, mapping_query);
constexpr std::uint64_t covering_or_next_mapping = 0x10;
constexpr std::uint64_t file_mapping = 0x20;

// The first mapping of a file at or past address in the open maps file,
// with its name where name is given; 0, or the errno of the failure
// (ENOENT: none is left).
int query_mapping(int maps, std::uint64_t address, mapping_query& answer,
                  std::array<char, 32>* name = nullptr) {
    answer = mapping_query{};
    answer.query_flags = covering_or_next_mapping | file_mapping;
    answer.query_address = address;
    if (name != nullptr) {
        answer.name_size = static_cast<std::uint32_t>(name->size());
        answer.name_address = reinterpret_cast<std::uintptr_t>(name->data());
    }
    return ioctl(maps, mapping_query_request, &answer) == 0 ? 0 : errno;
}

// The mappings of an open maps file, asked one by one.
int examine_mapping_queries(const look& seen, int maps, const ring_list& rings) {
    std::uint64_t address = 0;
    for (std::uint64_t asked = 0; asked < most_entries; ++asked) {
        mapping_query answer;
        if (const int failure = query_mapping(maps, address, answer); failure != 0)
            // ESRCH: a kernel thread, or a process that has ended, maps nothing.
            return failure == ENOENT || failure == ESRCH ? 0
                   : failure == ENOTTY && asked > 0      ? EPROTO
                                                         : failure;
        const file_key key{answer.major, answer.minor, answer.inode};
        std::array<char, 32> name{};
        if (seen.anonymous_device(key) && query_mapping(maps, answer.start, answer, &name) != 0)
            return EBUSY;
        if (mapping_holds(seen, key, std::string_view(name.data()), rings)) return EBUSY;
        if (answer.end <= address) return EPROTO;
        address = answer.end;
    }
    return E2BIG;
}

// Whether the mappings of process map the file, which a mapping keeps open
// after its descriptor is closed, or hold it through an io_uring.
int examine_mappings(const look& seen, int process, const ring_list& rings) {
    const owned_descriptor maps(openat(process, "maps", O_RDONLY | O_CLOEXEC));
    if (!maps.valid()) return unless_gone(errno);
    // One that does not answer the query (ENOTTY) is read as text.
    if (seen.mappings_answer_queries)
        if (const int code = examine_mapping_queries(seen, maps.get(), rings); code != ENOTTY)
            return code;
    return examine_mapping_lines(seen, maps.get(), rings);
}

// Whether maps answers the query of one mapping as the look reads it: asked
// about this very code, it names the program's own file.
bool mappings_answer_queries(int proc) {
    const owned_descriptor maps(openat(proc, "self/maps", O_RDONLY | O_CLOEXEC));
    file_key program;
    mapping_query answer;
    const auto here = reinterpret_cast<std::uintptr_t>(&mappings_answer_queries);
    return maps.valid() && key_of(proc, "self/exe", 0, program) == 0 &&
           query_mapping(maps.get(), here, answer) == 0 && answer.start <= here &&
           here < answer.end && file_key{answer.major, answer.minor, answer.inode} == program;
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
int examine_process(const look& seen, std::string_view name, std::uint64_t pid, std::int64_t own) {
    // name ends where the entry's name does, in the entry itself.
    const owned_descriptor process(
        openat(seen.proc, name.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process.valid()) return unless_gone(errno);
    if (seen.proc_mount && mount_of(process.get()) != seen.proc_mount) return EXDEV;
    ring_list rings;
    if (int code = examine_table(seen, process.get(), "fd", "fdinfo", own, rings); code != 0)
        return code;
    if (int code = examine_threads(seen, process.get(), pid, rings); code != 0) return code;
    return examine_mappings(seen, process.get(), rings);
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
    const auto self = static_cast<std::uint64_t>(getpid());
    const int code = for_each_entry(proc.get(), [&](std::string_view name) {
        const auto pid = whole_number(name);
        if (!pid) return 0;
        const int found = examine_process(seen, name, *pid, *pid == self ? fd : -1);
        return beside_a_lease && found != EBUSY ? 0 : found;
    });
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
