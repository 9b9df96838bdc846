// The POSIX implementation of the platform layer.
//
// Root may write and delete files whose permission bits forbid it; DOS may
// not. So read-only is decided here from the permission bits, before the
// kernel would allow the operation.
#include "platform.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr const char* unfinished_attribute = "user.kesta.unfinished";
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

// O_NONBLOCK keeps an open of a FIFO from waiting for its other end.
result<std::intptr_t> open_checked(std::string_view name, int flags, std::string_view operation,
                                   bool for_writing) {
    const std::string path(name);
    int fd;
    do fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, new_file_mode);
    while (fd == -1 && errno == EINTR);
    if (fd == -1) return system_error(operation);
    return accept_opened(fd, operation, for_writing);
}

}  // namespace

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

result<std::size_t> file::read(std::span<std::byte> buffer) {
    for (;;) {
        ssize_t count = ::read(descriptor(handle_), buffer.data(), buffer.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return system_error("read");
    }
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

status file::close() {
    // The descriptor is gone even when close reports an error, so it is
    // never closed twice.
    int fd = descriptor(std::exchange(handle_, no_handle));
    if (::close(fd) != 0 && errno != EINTR) return system_error("close");
    return std::nullopt;
}

result<std::optional<std::uint64_t>> file::unfinished_append() {
    char text[24];
    ssize_t length = fgetxattr(descriptor(handle_), unfinished_attribute, text, sizeof text);
    if (length < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::uint64_t>();
        return system_error("read append note");
    }
    std::uint64_t earlier_length = 0;
    auto [end, failure] = std::from_chars(text, text + length, earlier_length);
    if (failure != std::errc() || end != text + length)
        return system_error("read append note", EINVAL);
    return std::optional<std::uint64_t>(earlier_length);
}

status file::mark_unfinished_append(std::uint64_t earlier_length) {
    char text[24];
    const char* end = std::to_chars(text, text + sizeof text, earlier_length).ptr;
    if (fsetxattr(descriptor(handle_), unfinished_attribute, text,
                  static_cast<std::size_t>(end - text), 0) != 0)
        return system_error("write append note");
    return std::nullopt;
}

status file::clear_unfinished_append() {
    if (fremovexattr(descriptor(handle_), unfinished_attribute) != 0 && errno != ENODATA &&
        errno != ENOTSUP)
        return system_error("clear append note");
    return std::nullopt;
}

result<file> open_for_reading(std::string_view name) {
    auto opened = open_checked(name, O_RDONLY, "open for reading", false);
    if (!opened.ok()) return opened.failure();
    return file(opened.value());
}

result<file> open_for_appending(std::string_view name, bool* created) {
    // Trying without O_CREAT first tells an existing file from a new one.
    for (;;) {
        auto opened = open_checked(name, O_WRONLY | O_APPEND, "open for appending", true);
        if (opened.ok() || opened.failure().code != std::errc::no_such_file_or_directory) {
            if (created != nullptr) *created = false;
            if (!opened.ok()) return opened.failure();
            return file(opened.value());
        }
        opened = open_checked(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, "create for appending",
                              false);
        if (opened.ok()) {
            if (created != nullptr) *created = true;
            return file(opened.value());
        }
        if (opened.failure().code != std::errc::file_exists) return opened.failure();
    }
}

result<file> open_for_rewriting(std::string_view name) {
    // Emptied only after the checks, so a read-only file keeps its text.
    auto opened = open_checked(name, O_WRONLY | O_CREAT, "open for rewriting", true);
    if (!opened.ok()) return opened.failure();
    file rewritten(opened.value());
    if (auto failure = rewritten.truncate(0)) return *failure;
    return rewritten;
}

status remove_file(std::string_view name) {
    const std::string path(name);
    struct stat status_buffer {};
    if (lstat(path.c_str(), &status_buffer) != 0) return system_error("remove");
    if (S_ISDIR(status_buffer.st_mode)) return system_error("remove", EISDIR);
    if ((status_buffer.st_mode & write_bits) == 0) return system_error("remove", EACCES);
    if (::unlink(path.c_str()) != 0) return system_error("remove");
    return std::nullopt;
}

bool is_read_only(std::string_view name) {
    const std::string path(name);
    struct stat status_buffer {};
    return stat(path.c_str(), &status_buffer) == 0 && (status_buffer.st_mode & write_bits) == 0;
}

status flush_current_directory() {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

result<directory_lock> lock_current_directory() {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

void prepare_console() {
    (void)std::signal(SIGPIPE, SIG_IGN);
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

status console_write(std::span<const std::byte> bytes) {
    return write_all_to(STDOUT_FILENO, bytes, "console write");
}

}  // namespace platform
