// The note a file keeps with itself on POSIX: an extended attribute of the
// file.
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/xattr.h>

#include "platform/files.hpp"
#include "platform/notes.hpp"
#include "platform/posix/system.hpp"

namespace platform {
using namespace posix;
namespace {

// The name dates from when a note was kept only while a copy was unfinished;
// notes already on disk carry it, so it stays.
constexpr const char* note_attribute = "user.kesta.unfinished";

}  // namespace

result<std::optional<std::string>> file::read_note() {
    char text[note_capacity];
    ssize_t length = fgetxattr(descriptor(handle_), note_attribute, text, sizeof text);
    if (length < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>();
        if (errno == ERANGE) return std::optional<std::string>(std::string());
        return system_error();
    }
    return std::optional<std::string>(std::string(text, static_cast<std::size_t>(length)));
}

status file::write_note(std::string_view text) {
    if (fsetxattr(descriptor(handle_), note_attribute, text.data(), text.size(), 0) != 0)
        return system_error();
    return std::nullopt;
}

status file::clear_note() {
    if (fremovexattr(descriptor(handle_), note_attribute) != 0 && errno != ENODATA &&
        errno != ENOTSUP)
        return system_error();
    return std::nullopt;
}
}  // namespace platform
