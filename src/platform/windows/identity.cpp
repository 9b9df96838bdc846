// Which file a name or an open file is on Windows: the volume serial number
// and the file index, which stay the same when a volume comes back.
#include <cstdint>
#include <string_view>

#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/windows/system.hpp"

namespace platform {
namespace windows {

file_identity identity_from(const BY_HANDLE_FILE_INFORMATION& information) {
    return file_identity{
        information.dwVolumeSerialNumber,
        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

result<file_identity> identity_of_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return system_error();
    return identity_from(information);
}

}  // namespace windows

using namespace windows;

// The volume serial number and the file index stay as they are when a
// volume comes back.
result<lasting_identity> file::identify_lastingly() {
    auto identity = identity_of_handle(native(handle_));
    if (!identity.ok()) return identity.failure();
    return lasting_identity{identity.value().device, identity.value().index, 0};
}

result<lasting_identity> file::identify_as_earlier_versions() { return identify_lastingly(); }

result<file_identity> identity_of(std::string_view name) {
    auto wide = wide_name(name);
    if (!wide.ok()) return wide.failure();
    scoped_handle handle(
        CreateFileW(wide.value().c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return system_error();
    return identity_of_handle(handle.get());
}

// The attributes of a link (a symbolic link, a junction) are its own; a
// name that opens as a character device or a pipe is one of those.
result<name_kind> kind_of(std::string_view name) {
    auto wide = wide_name(name);
    if (!wide.ok()) return wide.failure();
    const DWORD attributes = GetFileAttributesW(wide.value().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return system_error();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return name_kind::link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return name_kind::directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return name_kind::device;
    return name_kind::regular_file;
}

}  // namespace platform
