// The primitives on which the platform layer's shared tasks are built: the
// few steps in which the systems differ, each provided by one file per
// system, and the shared tasks that those files use in turn.
//
// Only the platform layer includes this. Handles are the integers of
// platform/files.hpp, so no system's types appear here either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/files.hpp"
#include "platform/results.hpp"

namespace platform::primitives {

enum class access { read_only, write_only, read_write };

// How a file is to be opened.
struct open_request {
    access wanted = access::read_only;
    // Every write goes to the file's end, wherever another program has
    // moved it.
    bool at_end = false;
    // A read-only file is refused.
    bool refuse_read_only = false;
    // A file that the opening makes is its owner's alone.
    bool owner_only = false;
};

// A handle, and whether the call that opened it made the file.
struct opened_handle {
    std::intptr_t handle;
    bool created;
};

// Opens name, which must exist and be a regular file, never through a link.
[[nodiscard]] result<std::intptr_t> open_existing(std::string_view name,
                                                  const open_request& request);
// Makes name as a new regular file; fails where anything has that name.
[[nodiscard]] result<std::intptr_t> create_new(std::string_view name, const open_request& request);
// Gives a file its owner's write permission, where it lacks it.
[[nodiscard]] status give_owner_write(std::intptr_t handle);
[[nodiscard]] result<file_status> describe(std::intptr_t handle);
// Whether the file still has a name in some directory.
[[nodiscard]] result<bool> has_a_name(std::intptr_t handle);
[[nodiscard]] status close(std::intptr_t handle);
[[nodiscard]] std::size_t page_size();
// One read from offset: as many bytes as the system gives, 0 at the end.
[[nodiscard]] result<std::size_t> read_once_at(std::intptr_t handle, std::uint64_t offset,
                                               std::span<std::byte> buffer);
// One write where the next byte of a file opened by this layer belongs.
[[nodiscard]] result<std::size_t> write_once(std::intptr_t handle,
                                             std::span<const std::byte> bytes);

// One write at offset, whatever the handle's position.
[[nodiscard]] result<std::size_t> write_once_at(std::intptr_t handle, std::uint64_t offset,
                                                std::span<const std::byte> bytes);

// What a failure of the calls above says.
[[nodiscard]] bool reports_missing_file(const error& failure);
[[nodiscard]] bool reports_existing_file(const error& failure);
[[nodiscard]] bool reports_denied_access(const error& failure);
// Another program has the file open in a way that shuts this one out: on
// Windows a sharing or lock violation; never on POSIX.
[[nodiscard]] bool reports_file_in_use(const error& failure);
// The failure of a write that took nothing and reported nothing.
[[nodiscard]] error stalled_write();
// The failure the system gives for a name that reaches nothing.
[[nodiscard]] error missing_file();

// The shared tasks.

// Opens name, or makes it if it is missing. A file made here gets its
// owner's write permission.
[[nodiscard]] result<opened_handle> open_or_create(std::string_view name,
                                                   const open_request& request);
// As open_or_create, with second asked for where first is denied.
[[nodiscard]] result<opened_handle> open_or_create_either(std::string_view name,
                                                          const open_request& first,
                                                          const open_request& second);

using single_write = result<std::size_t> (*)(std::intptr_t handle,
                                             std::span<const std::byte> bytes);
// How a write of several pieces went: how many bytes went out, a failed
// write's part included, and the failure, if any.
struct written_bytes {
    std::uint64_t count = 0;
    status failure;
};
// Writes all of bytes through write, continuing after short writes.
[[nodiscard]] written_bytes write_all(single_write write, std::intptr_t handle,
                                      std::span<const std::byte> bytes);

}  // namespace platform::primitives
