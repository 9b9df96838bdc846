// The POSIX primitives and tasks of the platform layer.
//
// Root may write and delete files whose permission bits forbid it; DOS may
// not. So read-only is decided here from the permission bits, before the
// kernel would allow the operation.
#include "platform.hpp"
#include "platform_primitives.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;
// The name dates from when a note was kept only while a copy was unfinished;
// notes already on disk carry it, so it stays.
constexpr const char* note_attribute = "user.kesta.unfinished";
constexpr mode_t new_file_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t owner_only_mode = S_IRUSR | S_IWUSR;

error system_error(int number = errno) {
    return {std::error_code(number, std::generic_category())};
}

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

// Checks that an opened descriptor is a regular file (and, for writing, not
// read-only), then puts it back into blocking mode. Closes it on refusal.
result<std::intptr_t> accept_opened(int fd, bool for_writing) {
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
        return system_error(refusal);
    }
    return std::intptr_t{fd};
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
    return accept_opened(fd, for_writing);
}

int open_flags(const primitives::open_request& request) {
    int flags = O_RDONLY;
    if (request.wanted == primitives::access::write_only) flags = O_WRONLY;
    if (request.wanted == primitives::access::read_write) flags = O_RDWR;
    return request.at_end ? flags | O_APPEND : flags;
}

file_identity identity_from(const struct stat& status_buffer) {
    return file_identity{static_cast<std::uint64_t>(status_buffer.st_dev),
                         static_cast<std::uint64_t>(status_buffer.st_ino)};
}

// The lease-break signal would end the process; a run that holds a lease
// learns of a break by asking, not from the signal.
void ignore_lease_breaks() {
    static const bool ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
    (void)ignored;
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

// The descriptor is gone even when close reports EINTR.
status close(std::intptr_t handle) {
    if (::close(descriptor(handle)) != 0 && errno != EINTR) return system_error();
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

bool reports_sharing_violation(const error& /*failure*/) { return false; }

error stalled_write() { return system_error(EIO); }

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

// A device number is handed out anew whenever a file system is mounted,
// and f_fsid, which most file systems derive from their UUID, is not.
result<lasting_identity> file::identify_lastingly() {
    const int fd = descriptor(handle_);
    struct statfs file_system {};
    if (fstatfs(fd, &file_system) != 0) return system_error();
    std::uint64_t volume = 0;
    static_assert(sizeof file_system.f_fsid <= sizeof volume);
    std::memcpy(&volume, &file_system.f_fsid, sizeof file_system.f_fsid);
#if defined(STATX_BTIME)
    struct statx extended {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &extended) == 0) {
        const std::int64_t birth = (extended.stx_mask & STATX_BTIME) != 0
                                       ? std::int64_t{extended.stx_btime.tv_sec} * 1'000'000'000 +
                                             extended.stx_btime.tv_nsec
                                       : 0;
        return lasting_identity{volume, extended.stx_ino, birth};
    }
#endif
    struct stat status_buffer {};
    if (fstat(fd, &status_buffer) != 0) return system_error();
    return lasting_identity{volume, static_cast<std::uint64_t>(status_buffer.st_ino), 0};
}

status file::take_access_of(file& model) {
    const int fd = descriptor(handle_);
    struct stat from {};
    struct stat to {};
    if (fstat(descriptor(model.handle_), &from) != 0 || fstat(fd, &to) != 0) return system_error();
    status outcome;
    if ((to.st_uid != from.st_uid || to.st_gid != from.st_gid) &&
        fchown(fd, from.st_uid, from.st_gid) != 0) {
        outcome = system_error();
        // Who may not give the file away may still give it a group of its own.
        if (to.st_gid != from.st_gid) (void)fchown(fd, static_cast<uid_t>(-1), from.st_gid);
    }
    if (fchmod(fd, (from.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) | S_IWUSR) != 0)
        outcome = system_error();
    return outcome;
}

// The lock a run holds besides its descriptor's: the socket whose name it
// took, closed when the lock goes.
template <>
struct system_state<file> {
    explicit system_state(int descriptor) : socket(descriptor) {}
    system_state(const system_state&) = delete;
    system_state& operator=(const system_state&) = delete;
    ~system_state() { ::close(socket); }
    int socket;
};

template <>
void system_state_deleter<file>::operator()(system_state<file>* held) const {
    delete held;
}

namespace {

// A run's lock has two parts. The first is a name that only this program
// takes: an abstract socket address named after the file's device and inode,
// which the kernel frees with the process. No lock of another program can
// hold it, but it is seen only within one network namespace, and a
// service may run in one of its own. The second is an open file description
// lock, which every run meets, on one byte far past any data the file can
// hold, so that another program's locks on the data never meet it; it is
// apart from flock's locks, which guards such as flock(1) take. A lock on the
// whole file covers that byte too: where the byte is held by anything but a
// lock of exactly this kind and place, another program holds it, and a run
// that holds the name goes on with the name alone. Where the system has no
// such locks, flock is the next best.
constexpr off_t lock_place = std::numeric_limits<off_t>::max() - 1;

enum class lock_attempt { held, busy, foreign };

using lock_clock = std::chrono::steady_clock;
constexpr auto lock_pause = std::chrono::milliseconds(10);

// Tries attempt again after each pause while the lock is busy, until the
// wait is over.
template <typename attempt_function>
result<lock_attempt> poll_lock(lock_clock::time_point deadline, attempt_function attempt) {
    for (;;) {
        auto tried = attempt();
        if (!tried.ok() || tried.value() != lock_attempt::busy) return tried;
        if (lock_clock::now() >= deadline) return tried;
        std::this_thread::sleep_for(lock_pause);
    }
}

#if defined(__linux__)
// Busy while another run holds the name.
result<lock_attempt> try_name(int socket_descriptor, const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address begins with a NUL, which puts it in the abstract namespace.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(socket_descriptor, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return lock_attempt::held;
    if (errno == EADDRINUSE) return lock_attempt::busy;
    return system_error();
}
#endif

#if defined(F_OFD_SETLK)
result<lock_attempt> try_byte(int fd, bool writable, bool name_held) {
    struct flock far {};
    far.l_type = static_cast<short>(writable ? F_WRLCK : F_RDLCK);
    far.l_whence = SEEK_SET;
    far.l_start = lock_place;
    far.l_len = 1;
    struct flock probe = far;
    if (fcntl(fd, F_OFD_SETLK, &far) == 0) return lock_attempt::held;
    if (errno != EAGAIN && errno != EACCES) return system_error();
    if (!name_held) return lock_attempt::busy;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return system_error();
    // A lock that has gone since counts as a run's: the next try tells.
    const bool a_runs_lock = probe.l_type == F_UNLCK ||
                             (probe.l_pid == -1 && probe.l_start == lock_place && probe.l_len == 1);
    return a_runs_lock ? lock_attempt::busy : lock_attempt::foreign;
}
#endif

result<lock_attempt> try_flock(int fd, bool writable) {
    if (flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return lock_attempt::held;
    if (errno == EWOULDBLOCK || errno == EINTR) return lock_attempt::busy;
    return system_error();
}

error timed_out() { return {std::make_error_code(std::errc::timed_out)}; }

#if defined(__linux__)
// The socket that holds the name, or -1 where the system gives no such
// names here (a filter that forbids the socket); the descriptor's lock alone
// then keeps runs apart.
result<int> take_name(const std::string& name, lock_clock::time_point deadline) {
    const int socket_descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_descriptor == -1) return -1;
    auto taken = poll_lock(deadline, [&] { return try_name(socket_descriptor, name); });
    if (taken.ok() && taken.value() == lock_attempt::held) return socket_descriptor;
    ::close(socket_descriptor);
    if (taken.ok()) return timed_out();
    return -1;
}
#endif

result<int> lock_descriptor(int fd) {
    const lock_clock::time_point deadline =
        lock_clock::now() + std::chrono::seconds(lock_wait_seconds);
    const int access = fcntl(fd, F_GETFL);
    if (access == -1) return system_error();
    const bool writable = (access & O_ACCMODE) != O_RDONLY;
    struct stat status_buffer {};
    if (fstat(fd, &status_buffer) != 0) return system_error();
    int socket_descriptor = -1;
#if defined(__linux__)
    const std::string name = "kesta-lock-" + std::to_string(status_buffer.st_dev) + "-" +
                             std::to_string(status_buffer.st_ino);
    // Readers never keep each other out, so a reader takes no name.
    if (writable) {
        auto taken = take_name(name, deadline);
        if (!taken.ok()) return taken.failure();
        socket_descriptor = taken.value();
    }
#endif
    const auto without_name = [socket_descriptor](error failure) -> result<int> {
        if (socket_descriptor != -1) ::close(socket_descriptor);
        return failure;
    };
    result<lock_attempt> locked = lock_attempt::busy;
#if defined(F_OFD_SETLK)
    locked = poll_lock(deadline, [&] { return try_byte(fd, writable, socket_descriptor != -1); });
    if (locked.ok() || locked.failure().code != std::errc::invalid_argument) {
        if (!locked.ok()) return without_name(locked.failure());
        if (locked.value() == lock_attempt::busy) return without_name(timed_out());
        return socket_descriptor;
    }
#endif
    locked = poll_lock(deadline, [&] { return try_flock(fd, writable); });
    if (!locked.ok()) return without_name(locked.failure());
    if (locked.value() == lock_attempt::busy) return without_name(timed_out());
    return socket_descriptor;
}

}  // namespace

status file::wait_for_lock() {
    auto locked = lock_descriptor(descriptor(handle_));
    if (!locked.ok()) return locked.failure();
    if (locked.value() == -1) return std::nullopt;
    auto* held = new (std::nothrow) system_state<file>{locked.value()};
    if (held == nullptr) {
        ::close(locked.value());
        return system_error(ENOMEM);
    }
    lock_.reset(held);
    return std::nullopt;
}

result<std::optional<std::string>> file::read_note() {
    char text[note_capacity];
    ssize_t length = fgetxattr(descriptor(handle_), note_attribute, text, sizeof text);
    if (length < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>();
        if (errno == ERANGE) return std::optional<std::string>(std::string());
        return system_error();
    }
    return std::optional<std::string>(std::string(text, static_cast<std::size_t>(length)));
}

status file::write_note(std::string_view text) {
    if (fsetxattr(descriptor(handle_), note_attribute, text.data(), text.size(), 0) != 0)
        return system_error();
    return std::nullopt;
}

status file::clear_note() {
    if (fremovexattr(descriptor(handle_), note_attribute) != 0 && errno != ENODATA &&
        errno != ENOTSUP)
        return system_error();
    return std::nullopt;
}

result<file_identity> identity_of(std::string_view name) {
    const std::string path(name);
    struct stat status_buffer {};
    if (lstat(path.c_str(), &status_buffer) != 0) return system_error();
    return identity_from(status_buffer);
}

// The descriptor of the file held, and whether a lease keeps other programs
// from opening it; the lease goes with the hold.
template <>
struct system_state<deletion_hold> {
    explicit system_state(int descriptor) : opened(descriptor) {}
    system_state(const system_state&) = delete;
    system_state& operator=(const system_state&) = delete;
    ~system_state() {
        if (leased) (void)fcntl(opened, F_SETLEASE, F_UNLCK);
    }
    int opened;
    bool leased = false;
};

template <>
void system_state_deleter<deletion_hold>::operator()(system_state<deletion_hold>* held) const {
    delete held;
}

result<owned_system_state<deletion_hold>> deletion_hold::begin(std::string_view /*name*/,
                                                               file_identity /*expected*/,
                                                               file& opened) {
    ignore_lease_breaks();
    auto* held = new (std::nothrow) system_state<deletion_hold>{descriptor(opened.handle_)};
    if (held == nullptr) return system_error(ENOMEM);
    return owned_system_state<deletion_hold>(held);
}

// A write lease is granted only while no other descriptor of the file is
// open anywhere, and makes every later open wait until it is released. Where
// the system grants no lease at all the file is held without one.
result<deletion_hold::attempt> deletion_hold::try_once(system_state<deletion_hold>& held) {
    if (fcntl(held.opened, F_SETLEASE, F_WRLCK) == 0) {
        held.leased = true;
        return attempt::alone;
    }
    return errno == EAGAIN ? attempt::busy : attempt::unguarded;
}

// The descriptor is the caller's own throughout.
void deletion_hold::hand_back(system_state<deletion_hold>& /*held*/, file& /*opened*/,
                              bool /*alone*/) {}

void deletion_hold::let_go(system_state<deletion_hold>& held, file& /*opened*/) {
    if (held.leased) (void)fcntl(held.opened, F_SETLEASE, F_UNLCK);
    held.leased = false;
}

// A lease that is no longer a plain write lease is being broken: another
// program is waiting to open the file.
bool deletion_hold::still_alone() {
    return !state_->leased || fcntl(state_->opened, F_GETLEASE) == F_WRLCK;
}

status deletion_hold::delete_held() {
    if (::unlink(name_.c_str()) != 0) return system_error();
    return std::nullopt;
}

// The directory's write and search permissions, as the effective user has
// them, decide whether its entries may go.
result<bool> may_delete(std::string_view /*name*/) {
    if (faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0) return true;
    if (errno == EACCES || errno == EROFS) return false;
    return system_error();
}

status flush_current_directory() {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that may be written but not read cannot be opened to be
    // flushed; flushing everything covers its entries too.
    if (fd == -1 && errno == EACCES) {
        ::sync();
        return std::nullopt;
    }
    if (fd == -1) return system_error();
    status outcome;
    if (::fsync(fd) != 0 && errno != EINVAL) outcome = system_error();
    ::close(fd);
    return outcome;
}

// The locked report; closing it releases the lock.
template <>
struct system_state<directory_lock> {
    file locked;
};

template <>
void system_state_deleter<directory_lock>::operator()(system_state<directory_lock>* held) const {
    delete held;
}

directory_lock::~directory_lock() = default;

// The report is opened for writing where the system allows it, even when
// it is read-only in the DOS sense, since nothing is written through this
// descriptor; where it does not, reading is enough for the lock to wait for
// every run that could write.
result<directory_lock> lock_current_directory(std::string_view report_name,
                                              std::initializer_list<std::string_view> other_names) {
    auto opened =
        primitives::open_or_create_either(report_name, {.wanted = primitives::access::write_only},
                                          {.wanted = primitives::access::read_only});
    if (!opened.ok()) return opened.failure();
    file locked(opened.value().handle);
    auto described = locked.describe();
    if (!described.ok()) return described.failure();
    for (std::string_view name : other_names) {
        auto other = identity_of(name);
        if (other.ok() && other.value() == described.value().identity) return system_error(EEXIST);
    }
    if (auto failure = locked.wait_for_lock(); failed(failure)) return *failure;
    auto* held = new (std::nothrow) system_state<directory_lock>{std::move(locked)};
    if (held == nullptr) return system_error(ENOMEM);
    return directory_lock(owned_system_state<directory_lock>(held));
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
    return primitives::write_all(primitives::write_once,
                                 stream == console_stream::output ? STDOUT_FILENO : STDERR_FILENO,
                                 bytes)
        .failure;
}

}  // namespace platform
