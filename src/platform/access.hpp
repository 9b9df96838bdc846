// Who may change a file: the access a new file takes from the one it stands
// beside, and whether this process may delete a name.
#pragma once

#include <string_view>

#include "platform/files.hpp"
#include "platform/results.hpp"

namespace platform {

// file::take_access_of gives the file model's permission bits with its
// owner's write permission, model's access ACL (or none, whatever the
// directory's default ACL gave it) and, where this process may, model's
// owner and group; where the ACL cannot be given, the owner's bits alone. On
// Windows, where a new file takes its directory's inherited access rules, it
// does nothing.

// Whether this process may delete name from the current directory, as far
// as the directory's permissions (on Windows the file's access rules) go;
// whether the file is read-only is not asked.
[[nodiscard]] result<bool> may_delete(std::string_view name);

}  // namespace platform
