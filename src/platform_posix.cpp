// The POSIX implementation of the platform layer.
//
// Root may write and delete files whose permission bits forbid it; DOS may
// not. So read-only is decided here from the permission bits, before the
// kernel would allow the operation.
#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr const char* note_attribute = "user.kesta.unfinished";
constexpr std::size_t note_room = 256;
constexpr mode_t new_file_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

error system_error(std::string_view operation, int number = errno) {
    return {operation, std::error_code(number, std::generic_category())};
}

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

status write_all_to(int fd, std::span<const std::byte> bytes, std::string_view operation) {
    while (!bytes.empty()) {
        ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return system_error(operation);
        }
        // A write that takes nothing and reports nothing would loop forever.
        if (count == 0) return system_error(operation, EIO);
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

// Checks that an opened descriptor is a regular file (and, for writing, not
// read-only), then puts it back into blocking mode. Closes it on refusal.
result<std::intptr_t> accept_opened(int fd, std::string_view operation, bool for_writing) {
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
    if (refusal != 0) {
        ::close(fd);
        return system_error(operation, refusal);
    }
    return std::intptr_t{fd};
}

// O_NONBLOCK keeps an open of a FIFO from waiting for its other end, and
// O_NOFOLLOW makes a symbolic link fail with ELOOP instead of reaching
// whatever it points to.
result<std::intptr_t> open_checked(std::string_view name, int flags, std::string_view operation,
                                   bool for_writing) {
    const std::string path(name);
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    new_file_mode);
    while (fd == -1 && errno == EINTR);
    if (fd == -1) return system_error(operation);
    return accept_opened(fd, operation, for_writing);
}

// A file this program makes must never be read-only in the DOS sense, or
// every later run would refuse it; the rest of its mode follows the umask.
status give_owner_write(int fd, std::string_view operation) {
    struct stat status_buffer {};
    if (fstat(fd, &status_buffer) != 0) return system_error(operation);
    if ((status_buffer.st_mode & S_IWUSR) != 0) return std::nullopt;
    if (fchmod(fd, (status_buffer.st_mode & 07777) | S_IWUSR) != 0) return system_error(operation);
    return std::nullopt;
}

// Opens name, or makes it if it is missing. Trying without O_CREAT first
// tells an existing file from a new one; a name that appears and vanishes
// again between the tries is tried a few times, never without end.
result<std::intptr_t> open_or_create(std::string_view name, int flags, std::string_view operation,
                                     bool for_writing, bool* created) {
    constexpr int attempts = 3;
    error last_failure = system_error(operation, ENOENT);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto opened = open_checked(name, flags, operation, for_writing);
        if (opened.ok() || opened.failure().code != std::errc::no_such_file_or_directory) {
            if (created != nullptr) *created = false;
            return opened;
        }
        opened = open_checked(name, flags | O_CREAT | O_EXCL, operation, false);
        if (opened.ok()) {
            if (auto failure = give_owner_write(descriptor(opened.value()), operation)) {
                ::close(descriptor(opened.value()));
                return *failure;
            }
            if (created != nullptr) *created = true;
            return opened;
        }
        if (opened.failure().code != std::errc::file_exists) return opened.failure();
        last_failure = opened.failure();
    }
    return last_failure;
}

result<file_identity> identity_from(const struct stat& status_buffer) {
    return file_identity{static_cast<std::uint64_t>(status_buffer.st_dev),
                         static_cast<std::uint64_t>(status_buffer.st_ino)};
}

// The lease-break signal would end the process; a run that holds a lease
// learns of a break by asking, not from the signal.
void ignore_lease_breaks() {
    static const bool ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
    (void)ignored;
}

std::size_t page_size() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
}

}  // namespace

transfer_buffer::transfer_buffer(std::size_t size) : alignment_(page_size()) {
    bytes_ = {static_cast<std::byte*>(::operator new[](size, std::align_val_t{alignment_})), size};
}

transfer_buffer::~transfer_buffer() {
    if (bytes_.data() != nullptr) ::operator delete[](bytes_.data(), std::align_val_t{alignment_});
}

file& file::operator=(file&& other) noexcept {
    if (this != &other) {
        if (is_open()) ::close(descriptor(handle_));
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}

file::~file() {
    if (is_open()) ::close(descriptor(handle_));
}

result<std::size_t> file::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::span<std::byte> rest = buffer.subspan(filled);
        ssize_t count = ::pread(descriptor(handle_), rest.data(), rest.size(),
                                static_cast<off_t>(offset + filled));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return system_error("read");
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    return filled;
}

status file::write_all(std::span<const std::byte> bytes) {
    return write_all_to(descriptor(handle_), bytes, "write");
}

status file::flush_to_disk() {
    if (::fsync(descriptor(handle_)) != 0) return system_error("flush");
    return std::nullopt;
}

status file::start_flush() {
#if defined(__linux__)
    if (::sync_file_range(descriptor(handle_), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        return system_error("flush");
#endif
    return std::nullopt;
}

status file::truncate(std::uint64_t length) {
    int outcome;
    do outcome = ::ftruncate(descriptor(handle_), static_cast<off_t>(length));
    while (outcome != 0 && errno == EINTR);
    if (outcome != 0) return system_error("truncate");
    return std::nullopt;
}

result<std::uint64_t> file::size() {
    struct stat status_buffer {};
    if (fstat(descriptor(handle_), &status_buffer) != 0) return system_error("size");
    return static_cast<std::uint64_t>(status_buffer.st_size);
}

result<std::int64_t> file::modified() {
    struct stat status_buffer {};
    if (fstat(descriptor(handle_), &status_buffer) != 0) return system_error("modified");
    return std::int64_t{status_buffer.st_mtim.tv_sec} * 1'000'000'000 +
           status_buffer.st_mtim.tv_nsec;
}

result<file_identity> file::identity() {
    struct stat status_buffer {};
    if (fstat(descriptor(handle_), &status_buffer) != 0) return system_error("identity");
    return identity_from(status_buffer);
}

status file::close() {
    // The descriptor is gone even when close reports an error, so it is
    // never closed twice.
    int fd = descriptor(std::exchange(handle_, no_handle));
    if (::close(fd) != 0 && errno != EINTR) return system_error("close");
    return std::nullopt;
}

result<std::optional<std::string>> file::read_note() {
    char text[note_room];
    ssize_t length = fgetxattr(descriptor(handle_), note_attribute, text, sizeof text);
    if (length < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>();
        if (errno == ERANGE) return std::optional<std::string>(std::string());
        return system_error("read note");
    }
    return std::optional<std::string>(std::string(text, static_cast<std::size_t>(length)));
}

status file::write_note(std::string_view text) {
    if (fsetxattr(descriptor(handle_), note_attribute, text.data(), text.size(), 0) != 0)
        return system_error("write note");
    return std::nullopt;
}

status file::clear_note() {
    if (fremovexattr(descriptor(handle_), note_attribute) != 0 && errno != ENODATA &&
        errno != ENOTSUP)
        return system_error("clear note");
    return std::nullopt;
}

result<file> open_for_reading(std::string_view name) {
    auto opened = open_checked(name, O_RDONLY, "open for reading", false);
    if (!opened.ok()) return opened.failure();
    return file(opened.value());
}

result<file> open_for_appending(std::string_view name, bool* created) {
    // Reading lets a run look at what an earlier run left; a file its user
    // may write but not read is still appended to.
    auto opened = open_or_create(name, O_RDWR | O_APPEND, "open for appending", true, created);
    if (!opened.ok() && opened.failure().code == std::errc::permission_denied)
        opened = open_or_create(name, O_WRONLY | O_APPEND, "open for appending", true, created);
    if (!opened.ok()) return opened.failure();
    return file(opened.value());
}

result<file> open_for_rewriting(std::string_view name) {
    auto opened = open_or_create(name, O_WRONLY, "open for rewriting", true, nullptr);
    if (!opened.ok()) return opened.failure();
    return file(opened.value());
}

result<file_identity> identity_of(std::string_view name) {
    const std::string path(name);
    struct stat status_buffer {};
    if (lstat(path.c_str(), &status_buffer) != 0) return system_error("identity");
    return identity_from(status_buffer);
}

deletion_hold::~deletion_hold() {
    if (keeps_others_away_) (void)fcntl(descriptor(opened_), F_SETLEASE, F_UNLCK);
}

namespace {

// Whether name is, at this moment, the regular file that fd has open.
status names_the_open_file(const std::string& name, int fd, std::string_view operation) {
    struct stat named {};
    struct stat opened {};
    if (lstat(name.c_str(), &named) != 0) return system_error(operation);
    if (fstat(fd, &opened) != 0) return system_error(operation);
    if (!S_ISREG(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return system_error(operation, ENOENT);
    return std::nullopt;
}

}  // namespace

result<deletion_hold> hold_for_deletion(std::string_view name, file& opened) {
    const int fd = descriptor(opened.handle_);
    ignore_lease_breaks();
    // A write lease is granted only while no other descriptor of the file is
    // open anywhere, and makes every later open wait until it is released.
    bool leased = false;
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
        leased = true;
    else if (errno == EAGAIN)
        return system_error("hold for deletion", EBUSY);
    deletion_hold hold(name, opened.handle_, -1, leased);
    if (auto failure = names_the_open_file(hold.name_, fd, "hold for deletion")) return *failure;
    return hold;
}

status deletion_hold::remove() {
    const int fd = descriptor(opened_);
    // A lease that is no longer a plain write lease is being broken: another
    // program is waiting to open the file, and would write into a deleted one.
    if (keeps_others_away_ && fcntl(fd, F_GETLEASE) != F_WRLCK)
        return system_error("remove", EBUSY);
    if (auto failure = names_the_open_file(name_, fd, "remove")) return *failure;
    struct stat named {};
    if (lstat(name_.c_str(), &named) != 0) return system_error("remove");
    if ((named.st_mode & write_bits) == 0) return system_error("remove", EACCES);
    if (::unlink(name_.c_str()) != 0) return system_error("remove");
    return std::nullopt;
}

status flush_current_directory() {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that may be written but not read cannot be opened to be
    // flushed; flushing everything covers its entries too.
    if (fd == -1 && errno == EACCES) {
        ::sync();
        return std::nullopt;
    }
    if (fd == -1) return system_error("flush directory");
    status outcome;
    if (::fsync(fd) != 0 && errno != EINVAL) outcome = system_error("flush directory");
    ::close(fd);
    return outcome;
}

directory_lock::~directory_lock() {
    // Closing the descriptor releases the lock.
    if (handle_ != no_handle) ::close(descriptor(handle_));
}

result<directory_lock> lock_current_directory(std::string_view fallback_name) {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1 && errno == EACCES) {
        // flock takes any descriptor, whatever it was opened for.
        auto opened = open_or_create(fallback_name, O_RDONLY, "lock", false, nullptr);
        if (!opened.ok() && opened.failure().code == std::errc::permission_denied)
            opened = open_or_create(fallback_name, O_WRONLY, "lock", false, nullptr);
        if (!opened.ok()) return opened.failure();
        fd = descriptor(opened.value());
    }
    if (fd == -1) return system_error("lock");
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error failure = system_error("lock");
            ::close(fd);
            return failure;
        }
    }
    return directory_lock(fd);
}

date_time local_time() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
            parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

void prepare_process() {
    (void)std::signal(SIGPIPE, SIG_IGN);
    // Past a file size limit a write fails with EFBIG, like a full disk,
    // instead of ending the run.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard descriptor would otherwise be reused by the next
    // open, and console text would land in a data file.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int placeholder = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (placeholder != -1 && placeholder != fd) {
                ::dup2(placeholder, fd);
                ::close(placeholder);
            }
        }
    }
}

status console_write(console_stream stream, std::span<const std::byte> bytes) {
    return write_all_to(stream == console_stream::output ? STDOUT_FILENO : STDERR_FILENO, bytes,
                        "console write");
}

}  // namespace platform
