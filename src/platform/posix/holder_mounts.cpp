// The look's checks of the mounts in mountinfo: that /proc shows every
// process, which mount a file is on, and, on an overlay, the file of its
// upper layer that stands behind the file the overlay shows.
// Nothing here allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/posix/holder_parts.hpp"
#include "platform/posix/system.hpp"

namespace platform::posix {
namespace {

// The type of a proc file system (PROC_SUPER_MAGIC) and the inode of the
// initial PID namespace (PROC_PID_INIT_INO), both fixed by the kernel.
constexpr long proc_file_system_type = 0x9fa0;
constexpr std::uint64_t initial_pid_namespace = 0xEFFFFFFCU;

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

}  // namespace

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

}  // namespace platform::posix
