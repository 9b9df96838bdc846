// The look at the files an io_uring instance holds registered, with no
// descriptor of their own, as its fdinfo in /proc counts them.
// Nothing here allocates.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fcntl.h>

#include "platform/posix/holder_parts.hpp"
#include "platform/posix/system.hpp"

namespace platform::posix {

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

}  // namespace platform::posix
