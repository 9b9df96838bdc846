// Which file a name or an open file is, and what kind of thing a name is,
// seen without following a link.
#pragma once

#include <string_view>

#include "platform/files.hpp"
#include "platform/results.hpp"

namespace platform {

// file::identify_lastingly gives the open file's lasting_identity.
// file::identify_as_earlier_versions gives the identity as earlier versions
// took it, which the notes they left carry: with f_fsid for the volume on
// every file system. XFS derives f_fsid from the device number, so there it
// lasts only while the disk keeps its number. On Windows the two are the
// same.

// What name itself is, without following a link; a link has an identity of
// its own.
[[nodiscard]] result<file_identity> identity_of(std::string_view name);

// What a name is, seen without following a link.
enum class name_kind { regular_file, directory, link, fifo, device, other };

[[nodiscard]] result<name_kind> kind_of(std::string_view name);

}  // namespace platform
