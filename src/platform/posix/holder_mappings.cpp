// The look at a process's mappings, which keep a file open after its
// descriptor is closed: asked one by one of its maps file where the kernel
// answers that (PROCMAP_QUERY), else read as the text of maps.
// Nothing here allocates.
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/ioctl.h>

#include "platform/posix/holder_parts.hpp"
#include "platform/posix/system.hpp"

namespace platform::posix {
namespace {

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

}  // namespace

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

}  // namespace platform::posix
