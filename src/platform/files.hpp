// Files as KESTA uses them: opening a regular file for one task, reading and
// writing it whole, moving it to stable storage, and the memory file data
// moves through.
//
// Every function behaves the same on every system: a file without write
// permission is read-only in the DOS sense (it can be neither written nor
// deleted, whoever runs the program), only regular files are opened, a name
// that is a link (a symbolic link, a reparse point) is refused rather than
// followed, and all failures come back as values. What a file does besides
// (its lock, its note, its identity, its access) is declared here with the
// class and described in the header of its own concern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/results.hpp"
#include "platform/system_state.hpp"

namespace platform {

// Memory for moving file data, in step with the system's memory pages: the
// system copies file data into and out of such a buffer about twice as fast
// as with one that starts elsewhere in a page.
class transfer_buffer {
public:
    explicit transfer_buffer(std::size_t size);
    transfer_buffer(transfer_buffer&& other) noexcept
        : bytes_(std::exchange(other.bytes_, {})), alignment_(other.alignment_) {}
    transfer_buffer& operator=(transfer_buffer&&) = delete;
    transfer_buffer(const transfer_buffer&) = delete;
    transfer_buffer& operator=(const transfer_buffer&) = delete;
    ~transfer_buffer();

    [[nodiscard]] std::span<std::byte> bytes() const { return bytes_; }

private:
    std::span<std::byte> bytes_;
    std::size_t alignment_;
};

class deletion_hold;
class directory_lock;
enum class other_holders;

// Who may use a file that opening it makes.
enum class new_file {
    // Everyone the umask allows.
    usual,
    // Its owner alone (on POSIX; on Windows a new file takes its directory's
    // inherited access rules).
    owner_only,
};

// An open regular file. Move-only; the destructor closes it without a report,
// so callers that care about the close call close() themselves.
class file {
public:
    file() = default;
    file(file&& other) noexcept
        : handle_(std::exchange(other.handle_, no_handle)),
          created_(other.created_),
          written_(other.written_),
          lock_(std::move(other.lock_)) {}
    file& operator=(file&& other) noexcept;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file();

    // Fills buffer from offset; fewer bytes than buffer.size() come back only
    // where the file ends.
    [[nodiscard]] result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
    // Writes all of bytes, continuing after short writes.
    [[nodiscard]] status write_all(std::span<const std::byte> bytes);
    // Writes all of bytes from offset on, in place, wherever the other
    // writes go; these bytes do not count in bytes_written.
    [[nodiscard]] status write_all_at(std::uint64_t offset, std::span<const std::byte> bytes);
    // How many bytes the writes through this file have put into it, a
    // failed write's part included.
    [[nodiscard]] std::uint64_t bytes_written() const { return written_; }
    // Moves everything written so far to stable storage.
    [[nodiscard]] status flush_to_disk();
    // Starts moving everything written so far to stable storage and returns
    // without waiting for it, so that the next flush_to_disk has less left to
    // wait for. Where the system cannot do that, it does nothing.
    [[nodiscard]] status start_flush();
    // Cuts the file back to length bytes.
    [[nodiscard]] status truncate(std::uint64_t length);
    [[nodiscard]] result<file_status> describe();
    // Whether the file still has a name in some directory, whichever: a
    // link left, and on Windows no deletion pending. A file renamed or
    // linked elsewhere has one; a file whose every name was deleted or
    // renamed over has none.
    [[nodiscard]] result<bool> has_a_name();
    [[nodiscard]] status close();
    // Whether the call that opened the file made it.
    [[nodiscard]] bool created() const { return created_; }

    // Which file this is, lastingly (platform/identity.hpp).
    [[nodiscard]] result<lasting_identity> identify_lastingly();
    [[nodiscard]] result<lasting_identity> identify_as_earlier_versions();
    // Gives the file model's access (platform/access.hpp).
    [[nodiscard]] status take_access_of(file& model);
    // Holds the run's lock on the file (platform/locks.hpp).
    [[nodiscard]] status wait_for_lock();
    // The short note kept with the file itself (platform/notes.hpp).
    [[nodiscard]] result<std::optional<std::string>> read_note();
    [[nodiscard]] status write_note(std::string_view text);
    [[nodiscard]] status clear_note();

private:
    static constexpr std::intptr_t no_handle = -1;
    explicit file(std::intptr_t handle, bool created = false)
        : handle_(handle), created_(created) {}
    [[nodiscard]] bool is_open() const { return handle_ != no_handle; }
    std::intptr_t handle_ = no_handle;
    bool created_ = false;
    std::uint64_t written_ = 0;
    // The lock wait_for_lock took, where it is more than the handle.
    owned_system_state<file> lock_;

    friend result<file> open_for_reading(std::string_view name);
    friend result<file> open_for_appending(std::string_view name, new_file made);
    friend result<directory_lock> lock_current_directory(
        std::string_view report_name, std::initializer_list<std::string_view> other_names);
    friend result<file> open_for_rewriting(std::string_view name);
    friend class deletion_hold;
    friend result<deletion_hold> hold_for_deletion(std::string_view name, file& opened,
                                                   other_holders others);
};

// Opens an existing regular file for reading. Devices, pipes and directories
// are refused without waiting for a writer.
[[nodiscard]] result<file> open_for_reading(std::string_view name);

// Opens a regular file for writing at its end, and for reading where its
// permissions allow, creating it as made says if missing; a read-only file
// is refused. A file this program makes always has its owner's write
// permission, whatever the umask.
[[nodiscard]] result<file> open_for_appending(std::string_view name,
                                              new_file made = new_file::usual);

// Opens a regular file for writing, creating it if missing, without
// emptying it (the caller truncates it once it knows the file may go); a
// read-only file is refused.
[[nodiscard]] result<file> open_for_rewriting(std::string_view name);

// Moves the current directory's entries (files just created) to stable
// storage. Where the system keeps directories durable by itself this does
// nothing.
[[nodiscard]] status flush_current_directory();

}  // namespace platform
