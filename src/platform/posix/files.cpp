// The POSIX file primitives: opening a regular file without following a
// link, the single reads and writes, the flushes, and what a failure says.
//
// Root may write and delete files whose permission bits forbid it; DOS may
// not. So read-only is decided here from the permission bits, before the
// kernel would allow the operation.
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/posix/system.hpp"
#include "platform/primitives.hpp"

namespace platform {
using namespace posix;
namespace {

constexpr mode_t new_file_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t owner_only_mode = S_IRUSR | S_IWUSR;

// Checks that an opened descriptor is a regular file (and, for writing, not
// read-only), then puts it back into blocking mode. Closes it on refusal.
result<std::intptr_t> accept_opened(owned_descriptor opened, bool for_writing) {
    const int fd = opened.get();
    struct stat status_buffer {};
    int refusal = 0;
    if (fstat(fd, &status_buffer) != 0)
        refusal = errno;
    else if (S_ISDIR(status_buffer.st_mode))
        refusal = EISDIR;
    else if (!S_ISREG(status_buffer.st_mode))
        refusal = EINVAL;
    else if (for_writing && (status_buffer.st_mode & write_bits) == 0)
        refusal = EACCES;
    if (refusal == 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) refusal = errno;
    }
    if (refusal != 0) return system_error(refusal);
    return std::intptr_t{opened.release()};
}

// O_NONBLOCK keeps an open of a FIFO from waiting for its other end, and
// O_NOFOLLOW makes a symbolic link fail with ELOOP instead of reaching
// whatever it points to.
result<std::intptr_t> open_checked(std::string_view name, int flags, bool for_writing,
                                   mode_t mode = new_file_mode) {
    const std::string path(name);
    int fd;
    do fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    while (fd == -1 && errno == EINTR);
    if (fd == -1) return system_error();
    return accept_opened(owned_descriptor(fd), for_writing);
}

int open_flags(const primitives::open_request& request) {
    int flags = O_RDONLY;
    if (request.wanted == primitives::access::write_only) flags = O_WRONLY;
    if (request.wanted == primitives::access::read_write) flags = O_RDWR;
    return request.at_end ? flags | O_APPEND : flags;
}

}  // namespace

namespace primitives {

result<std::intptr_t> open_existing(std::string_view name, const open_request& request) {
    return open_checked(name, open_flags(request), request.refuse_read_only);
}

result<std::intptr_t> create_new(std::string_view name, const open_request& request) {
    return open_checked(name, open_flags(request) | O_CREAT | O_EXCL, request.refuse_read_only,
                        request.owner_only ? owner_only_mode : new_file_mode);
}

// A file this program makes must never be read-only in the DOS sense, or
// every later run would refuse it; the rest of its mode follows the umask.
status give_owner_write(std::intptr_t handle) {
    const int fd = descriptor(handle);
    struct stat status_buffer {};
    if (fstat(fd, &status_buffer) != 0) return system_error();
    if ((status_buffer.st_mode & S_IWUSR) != 0) return std::nullopt;
    if (fchmod(fd, (status_buffer.st_mode & 07777) | S_IWUSR) != 0) return system_error();
    return std::nullopt;
}

result<file_status> describe(std::intptr_t handle) {
    struct stat status_buffer {};
    if (fstat(descriptor(handle), &status_buffer) != 0) return system_error();
    return file_status{
        static_cast<std::uint64_t>(status_buffer.st_size), identity_from(status_buffer),
        std::int64_t{status_buffer.st_mtim.tv_sec} * 1'000'000'000 + status_buffer.st_mtim.tv_nsec,
        (status_buffer.st_mode & write_bits) == 0};
}

result<bool> has_a_name(std::intptr_t handle) {
    struct stat status_buffer {};
    if (fstat(descriptor(handle), &status_buffer) != 0) return system_error();
    return status_buffer.st_nlink > 0;
}

// Closed as its owner closes it: gone even when close reports EINTR. A file
// that is not open fails with EBADF.
status close(std::intptr_t handle) {
    if (!descriptor_traits::close(descriptor(handle))) return system_error();
    return std::nullopt;
}

std::size_t page_size() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
}

result<std::size_t> read_once_at(std::intptr_t handle, std::uint64_t offset,
                                 std::span<std::byte> buffer) {
    for (;;) {
        ssize_t count =
            ::pread(descriptor(handle), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return system_error();
    }
}

result<std::size_t> write_once_at(std::intptr_t handle, std::uint64_t offset,
                                  std::span<const std::byte> bytes) {
    for (;;) {
        ssize_t count =
            ::pwrite(descriptor(handle), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return system_error();
    }
}

result<std::size_t> write_once(std::intptr_t handle, std::span<const std::byte> bytes) {
    for (;;) {
        ssize_t count = ::write(descriptor(handle), bytes.data(), bytes.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return system_error();
    }
}

bool reports_missing_file(const error& failure) {
    return failure.code == std::errc::no_such_file_or_directory;
}

bool reports_existing_file(const error& failure) { return failure.code == std::errc::file_exists; }

bool reports_denied_access(const error& failure) {
    return failure.code == std::errc::permission_denied;
}

// No other program can shut this one out of a file here: POSIX locks are
// advisory.
bool reports_file_in_use(const error& /*failure*/) { return false; }

error stalled_write() { return system_error(EIO); }

error missing_file() { return system_error(ENOENT); }

}  // namespace primitives

status file::flush_to_disk() {
    if (::fsync(descriptor(handle_)) != 0) return system_error();
    return std::nullopt;
}

status file::start_flush() {
#if defined(__linux__)
    if (::sync_file_range(descriptor(handle_), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        return system_error();
#endif
    return std::nullopt;
}

status file::truncate(std::uint64_t length) {
    int outcome;
    do outcome = ::ftruncate(descriptor(handle_), static_cast<off_t>(length));
    while (outcome != 0 && errno == EINTR);
    if (outcome != 0) return system_error();
    return std::nullopt;
}

status flush_current_directory() {
    owned_descriptor directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that may be written but not read cannot be opened to be
    // flushed; flushing everything covers its entries too.
    if (!directory.valid() && errno == EACCES) {
        ::sync();
        return std::nullopt;
    }
    if (!directory.valid()) return system_error();
    if (::fsync(directory.get()) != 0 && errno != EINVAL) return system_error();
    return std::nullopt;
}

}  // namespace platform
