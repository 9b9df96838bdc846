// Who may change a file on Windows: a new file keeps its directory's
// inherited access rules, and the rules decide whether a name may go.
#include <string_view>

#include "platform/access.hpp"
#include "platform/files.hpp"
#include "platform/windows/system.hpp"

namespace platform {
using namespace windows;

// A new file takes its directory's inherited access rules, as files there do.
status file::take_access_of(file& /*model*/) { return std::nullopt; }

// Opening the file for deletion alone, sharing everything, asks the file's
// and its directory's access rules without keeping anyone out.
result<bool> may_delete(std::string_view name) {
    auto wide = wide_name(name);
    if (!wide.ok()) return wide.failure();
    scoped_handle handle(CreateFileW(wide.value().c_str(), DELETE, share_all, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (handle.valid()) return true;
    const DWORD failure = GetLastError();
    if (failure == ERROR_ACCESS_DENIED) return false;
    return system_error(failure);
}

}  // namespace platform
