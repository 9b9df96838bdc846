// What the files of the look for holders share: how the look compares a
// file and reads /proc, what it has prepared, the io_uring instances it has
// met in one process, and each concern's task: the mount checks
// (holder_mounts.cpp), the mappings (holder_mappings.cpp) and io_uring's
// registered files (holder_rings.cpp). Nothing of one process's examination
// allocates.
//
// Only the files of the look include this.
#pragma once

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace platform::posix {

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
// failure.
int key_of(int directory, const char* name, int flags, file_key& key);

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

// What the look compares and how it reads /proc.
struct look {
    int proc = -1;
    std::optional<std::uint64_t> proc_mount;
    file_key held;
    std::optional<file_key> upper;
    // The device of the anonymous inodes, io_uring's among them.
    file_key anonymous;
    // Whether maps answers the query of one mapping (mapping_query, holder_mappings.cpp).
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

inline int unless_gone(int code) { return code == ENOENT || code == ESRCH ? 0 : code; }

// Whether the io_uring whose fdinfo is at path under process has files
// registered: EBUSY if it has, 0 if not, or the errno that kept it from being
// read.
int examine_ring(int process, const proc_path& path);

// Whether the mappings of process map the file or hold it through an
// io_uring that rings does not list.
int examine_mappings(const look& seen, int process, const ring_list& rings);

// Whether maps answers the query of one mapping as the look reads it.
bool mappings_answer_queries(int proc);

// The mount that descriptor fd is on, where the system tells.
std::optional<std::uint64_t> mount_of(int fd);

// Whether the proc file system open as proc lists every process of the
// system.
bool shows_every_process(int proc);

// The key of the upper layer's file behind the file of an overlay open as
// fd, whose own key is held.
std::optional<file_key> upper_file_of(int proc, int fd, const file_key& held);

}  // namespace platform::posix
