// The short note a file keeps with itself, not in the directory.
#pragma once

#include <cstddef>

#include "platform/files.hpp"

namespace platform {

// file::read_note, file::write_note and file::clear_note keep a short note
// with the file itself (an extended attribute, an NTFS named stream). It
// survives a crash. Where the file system cannot keep notes, writing fails
// with std::errc::not_supported and no note is ever found. A note too long
// to be one of the program's own reads as empty.

// The longest note a file keeps (file::read_note); the program's own are
// shorter.
inline constexpr std::size_t note_capacity = 256;

}  // namespace platform
