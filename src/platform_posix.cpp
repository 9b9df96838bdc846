// The POSIX primitives and tasks of the platform layer.
//
// Root may write and delete files whose permission bits forbid it; DOS may
// not. So read-only is decided here from the permission bits, before the
// kernel would allow the operation.
#include "platform.hpp"
#include "platform_primitives.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/ioctl.h>
#endif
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

result<bool> has_a_name(std::intptr_t handle) {
    struct stat status_buffer {};
    if (fstat(descriptor(handle), &status_buffer) != 0) return system_error();
    return status_buffer.st_nlink > 0;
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

// No other program can shut this one out of a file here: POSIX locks are
// advisory.
bool reports_file_in_use(const error& /*failure*/) { return false; }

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

namespace {

// The file system's ID f_fsid. Most file systems derive it from their UUID
// (btrfs from its UUID and the subvolume); XFS and ramfs from the device
// number, which is handed out anew whenever a file system is mounted.
result<std::uint64_t> file_system_id(int fd) {
    struct statfs file_system {};
    if (fstatfs(fd, &file_system) != 0) return system_error();
    std::uint64_t volume = 0;
    static_assert(sizeof file_system.f_fsid <= sizeof volume);
    std::memcpy(&volume, &file_system.f_fsid, sizeof file_system.f_fsid);
    return volume;
}

// A UUID folded into 64 bits, as ext4 and tmpfs fold theirs into f_fsid;
// nothing for one that folds to 0.
std::optional<std::uint64_t> folded_uuid(std::span<const unsigned char> bytes) {
    std::uint64_t folded = 0;
    for (std::size_t place = 0; place < bytes.size(); ++place)
        folded ^= std::uint64_t{bytes[place]} << (8 * (place % 8));
    if (folded == 0) return std::nullopt;
    return folded;
}

// The file system's own UUID, which newer Linux kernels give through
// FS_IOC_GETFSUUID (an older one refuses the request), folded into 64 bits
// as ext4 and tmpfs fold it into f_fsid, so that there it is the very
// number f_fsid is; nothing where the system gives none.
std::optional<std::uint64_t> file_system_uuid(int fd) {
#if defined(__linux__)
    struct uuid_answer {
        unsigned char length;
        std::array<unsigned char, 16> bytes;
    };
    uuid_answer answer{};
    // FS_IOC_GETFSUUID, which older kernel headers do not declare.
    constexpr unsigned long get_uuid = _IOR(0x15, 0, uuid_answer);
    if (ioctl(fd, get_uuid, &answer) != 0 || answer.length == 0 ||
        answer.length > answer.bytes.size())
        return std::nullopt;
    return folded_uuid(std::span(answer.bytes).first(answer.length));
#else
    (void)fd;
    return std::nullopt;
#endif
}

// On btrfs, whose f_fsid differs from one subvolume to the next and so from
// a snapshot to the subvolume it was taken of, and which refuses
// FS_IOC_GETFSUUID: the whole file system's UUID, which BTRFS_IOC_FS_INFO
// gives, folded as above. Nothing elsewhere.
std::optional<std::uint64_t> btrfs_uuid(int fd) {
#if defined(__linux__)
    constexpr decltype(statfs::f_type) btrfs_magic = 0x9123683E;
    struct statfs file_system {};
    if (fstatfs(fd, &file_system) != 0 || file_system.f_type != btrfs_magic) return std::nullopt;
    // struct btrfs_ioctl_fs_info_args, of which only the UUID is read.
    struct fs_info_answer {
        std::uint64_t max_id;
        std::uint64_t num_devices;
        std::array<unsigned char, 16> fsid;
        std::array<unsigned char, 1024 - 32> rest;
    };
    static_assert(sizeof(fs_info_answer) == 1024);
    fs_info_answer answer{};
    constexpr unsigned long get_fs_info = _IOR(0x94, 31, fs_info_answer);
    if (ioctl(fd, get_fs_info, &answer) != 0) return std::nullopt;
    return folded_uuid(answer.fsid);
#else
    (void)fd;
    return std::nullopt;
#endif
}

result<lasting_identity> identity_on(int fd, std::uint64_t volume) {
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

}  // namespace

// The volume is the file system's UUID where the system gives it, and its
// f_fsid elsewhere.
result<lasting_identity> file::identify_lastingly() {
    const int fd = descriptor(handle_);
    if (const auto uuid = file_system_uuid(fd)) return identity_on(fd, *uuid);
    if (const auto uuid = btrfs_uuid(fd)) return identity_on(fd, *uuid);
    auto volume = file_system_id(fd);
    if (!volume.ok()) return volume.failure();
    return identity_on(fd, volume.value());
}

result<lasting_identity> file::identify_as_earlier_versions() {
    const int fd = descriptor(handle_);
    auto volume = file_system_id(fd);
    if (!volume.ok()) return volume.failure();
    return identity_on(fd, volume.value());
}

namespace {

constexpr const char* access_acl_attribute = "system.posix_acl_access";
// An access ACL is a few entries of eight bytes each, far less than this.
constexpr std::size_t access_acl_room = std::size_t{8} * 1024;

// Copies model's access ACL onto to, or leaves to without one where model
// has none: the default ACL of the directory, which a new file takes, might
// let in someone that model keeps out. Where the file system keeps no ACLs
// there is nothing to copy.
status copy_access_acl(int model, int to) {
    std::string acl(access_acl_room, '\0');
    const ssize_t length = fgetxattr(model, access_acl_attribute, acl.data(), acl.size());
    if (length < 0 && errno == ENOTSUP) return std::nullopt;
    if (length < 0 && errno == ENODATA) {
        if (fremovexattr(to, access_acl_attribute) != 0 && errno != ENODATA && errno != ENOTSUP)
            return system_error();
        return std::nullopt;
    }
    if (length < 0) return system_error();
    if (fsetxattr(to, access_acl_attribute, acl.data(), static_cast<std::size_t>(length), 0) != 0)
        return system_error();
    return std::nullopt;
}

}  // namespace

// The ACL goes first, since setting it sets the permission bits from its
// entries; the bits then set its owner, mask and others' entries once more,
// with the owner's write permission added. The group bits of a file with an
// ACL are its mask, the most any named user or group may have, so a file
// given those bits without the ACL would open to its whole group: where the
// ACL cannot be given, the file keeps its owner's bits alone.
status file::take_access_of(file& model) {
    const int fd = descriptor(handle_);
    const int model_fd = descriptor(model.handle_);
    struct stat from {};
    struct stat to {};
    if (fstat(model_fd, &from) != 0 || fstat(fd, &to) != 0) return system_error();
    status outcome;
    mode_t bits = from.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    if ((to.st_uid != from.st_uid || to.st_gid != from.st_gid) &&
        fchown(fd, from.st_uid, from.st_gid) != 0) {
        outcome = system_error();
        // Who may not give the file away may still give it a group of its
        // own; a file left in another group does not give that group the
        // model's group bits.
        if (to.st_gid != from.st_gid && fchown(fd, static_cast<uid_t>(-1), from.st_gid) != 0)
            bits &= ~static_cast<mode_t>(S_IRWXG);
    }
    if (auto failure = copy_access_acl(model_fd, fd)) {
        outcome = failure;
        bits &= S_IRWXU;
    }
    if (fchmod(fd, bits | S_IWUSR) != 0) outcome = system_error();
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

result<name_kind> kind_of(std::string_view name) {
    const std::string path(name);
    struct stat status_buffer {};
    if (lstat(path.c_str(), &status_buffer) != 0) return system_error();
    const mode_t mode = status_buffer.st_mode;
    if (S_ISREG(mode)) return name_kind::regular_file;
    if (S_ISDIR(mode)) return name_kind::directory;
    if (S_ISLNK(mode)) return name_kind::link;
    if (S_ISFIFO(mode)) return name_kind::fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return name_kind::device;
    return name_kind::other;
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

namespace {

// Looking for another holder of a file the way fuser(1) does, where no
// lease keeps other programs away: every process's open descriptors, seen in
// /proc, compared by device and inode with the file's. Only a look that saw
// every process of the system, and could examine each, shows that no one
// else holds the file; anything less counts as held. Nothing here allocates.

// The type of a proc file system (PROC_SUPER_MAGIC) and the inode of the
// initial PID namespace (PROC_PID_INIT_INO), both fixed by the kernel.
constexpr long proc_file_system_type = 0x9fa0;
constexpr std::uint64_t initial_pid_namespace = 0xEFFFFFFCU;
// No directory of /proc is read past this many entries, more than the
// kernel's largest number of processes, nor a file past this many reads.
constexpr std::uint64_t most_entries = std::uint64_t{1} << 22;
constexpr std::uint64_t most_reads = std::uint64_t{1} << 16;

struct descriptor_closer {
    int fd;
    explicit descriptor_closer(int opened) : fd(opened) {}
    descriptor_closer(const descriptor_closer&) = delete;
    descriptor_closer& operator=(const descriptor_closer&) = delete;
    ~descriptor_closer() {
        if (fd != -1) (void)::close(fd);
    }
};

// A file as the look compares it.
struct file_key {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const file_key&, const file_key&) = default;
};

// The key of name in directory, following a link; 0, or the errno of the
// failure. Cached attributes are enough, so that a file on an unreachable
// network file system does not stop the look.
int key_of(int directory, const char* name, int flags, file_key& key) {
#if defined(STATX_INO)
    struct statx found {};
    if (statx(directory, name, flags | AT_STATX_DONT_SYNC, STATX_INO, &found) != 0) return errno;
    key = {found.stx_dev_major, found.stx_dev_minor, found.stx_ino};
#else
    struct stat found {};
    if (fstatat(directory, name, &found, flags) != 0) return errno;
    key = {major(found.st_dev), minor(found.st_dev), static_cast<std::uint64_t>(found.st_ino)};
#endif
    return 0;
}

// The number that a name of digits alone stands for.
std::optional<std::uint64_t> number_named(std::string_view name) {
    std::uint64_t number = 0;
    const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (name.empty() || failure != std::errc() || end != name.data() + name.size())
        return std::nullopt;
    return number;
}

// Calls each_name with the name of every entry of an open directory until it
// gives a code other than 0, and gives that code; 0 at the end, or the errno
// of a failure.
template <typename name_handler>
int for_each_entry(int directory, name_handler&& each_name) {
    alignas(dirent64) std::array<char, 16384> buffer{};
    std::uint64_t seen = 0;
    for (;;) {
        const ssize_t count = getdents64(directory, buffer.data(), buffer.size());
        if (count < 0) return errno;
        if (count == 0) return 0;
        for (std::size_t at = 0; at < static_cast<std::size_t>(count);) {
            unsigned short length = 0;
            std::memcpy(&length, buffer.data() + at + offsetof(dirent64, d_reclen), sizeof length);
            if (length == 0 || ++seen > most_entries) return E2BIG;
            if (int code =
                    each_name(std::string_view(buffer.data() + at + offsetof(dirent64, d_name))))
                return code;
            at += length;
        }
    }
}

// Calls each_line with every line of an open file (a line too long for the
// buffer is passed over) until it gives false; 0, or the errno of a failure.
template <typename line_handler>
int for_each_line(int file, line_handler&& each_line) {
    std::array<char, 4096> buffer{};
    std::size_t held = 0;
    bool passing_over = false;
    for (std::uint64_t reads = 0; reads < most_reads; ++reads) {
        const ssize_t count = ::read(file, buffer.data() + held, buffer.size() - held);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) {
            if (held > 0 && !passing_over) (void)each_line(std::string_view(buffer.data(), held));
            return 0;
        }
        const std::size_t end = held + static_cast<std::size_t>(count);
        std::size_t start = 0;
        for (std::size_t at = held; at < end; ++at) {
            if (buffer[at] != '\n') continue;
            if (!passing_over && !each_line(std::string_view(buffer.data() + start, at - start)))
                return 0;
            passing_over = false;
            start = at + 1;
        }
        if (start == 0 && end == buffer.size()) {
            passing_over = true;
            held = 0;
        } else {
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            held = end - start;
        }
    }
    return EFBIG;
}

// The text of a path under /proc, with a number in it.
struct proc_path {
    std::array<char, 64> text{};
    std::size_t length = 0;
    proc_path& operator<<(std::string_view part) {
        if (part.size() < text.size() - length) {
            std::memcpy(text.data() + length, part.data(), part.size());
            length += part.size();
        }
        return *this;
    }
    proc_path& operator<<(std::uint64_t number) {
        std::array<char, 24> digits{};
        const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
        return *this << std::string_view(digits.data(),
                                         static_cast<std::size_t>(written.ptr - digits.data()));
    }
    [[nodiscard]] const char* c_str() const { return text.data(); }
};

// The i-th field of text split at separator.
std::string_view field(std::string_view text, char separator, std::size_t wanted) {
    for (std::size_t index = 0; index < wanted; ++index) {
        const std::size_t next = text.find(separator);
        if (next == std::string_view::npos) return {};
        text.remove_prefix(next + 1);
    }
    return text.substr(0, text.find(separator));
}

// Whether a line of mountinfo mounts something on /proc, and if so whether
// it is a proc file system that hides no process (hidepid off).
std::optional<bool> proc_mount_shows_all(std::string_view line) {
    if (field(line, ' ', 4) != "/proc") return std::nullopt;
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) return false;
    const std::string_view described = line.substr(separator + 3);
    if (field(described, ' ', 0) != "proc") return false;
    std::string_view options = field(described, ' ', 2);
    for (std::size_t index = 0; !options.empty(); ++index) {
        const std::string_view option = field(options, ',', 0);
        if (option.rfind("hidepid=", 0) == 0 && option != "hidepid=0" && option != "hidepid=off")
            return false;
        if (option.size() >= options.size() || index > most_entries) break;
        options.remove_prefix(option.size() + 1);
    }
    return true;
}

// Whether the proc file system open as proc lists every process of the
// system: it is one, the mounts on /proc hide none from this process, and it
// belongs to the initial PID namespace. Its self names this process, which
// it shows only from this process's own PID namespace or one above it, so
// this process being in the initial one is enough.
bool shows_every_process(int proc) {
    struct statfs file_system {};
    if (fstatfs(proc, &file_system) != 0 || file_system.f_type != proc_file_system_type)
        return false;
    file_key pid_namespace;
    if (key_of(proc, "self/ns/pid", 0, pid_namespace) != 0 ||
        pid_namespace.inode != initial_pid_namespace)
        return false;
    const descriptor_closer mounts{openat(proc, "self/mountinfo", O_RDONLY | O_CLOEXEC)};
    bool on_proc = false;
    bool all_shown = true;
    if (mounts.fd == -1 || for_each_line(mounts.fd, [&](std::string_view line) {
                               if (auto shown = proc_mount_shows_all(line)) {
                                   on_proc = true;
                                   all_shown = all_shown && *shown;
                               }
                               return true;
                           }) != 0)
        return false;
    return on_proc && all_shown;
}

// Whether the descriptor table at path under proc holds the file: EBUSY if
// it does, 0 if not or if its process has ended meanwhile, another errno if
// it cannot be examined. own is the one descriptor there that does not count
// (-1: none); any tells whether the table showed a descriptor at all.
int examine_table(int proc, const proc_path& path, std::int64_t own, const file_key& held,
                  bool& any) {
    const descriptor_closer table{openat(proc, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (table.fd == -1) return errno == ENOENT || errno == ESRCH ? 0 : errno;
    const int code = for_each_entry(table.fd, [&](std::string_view name) {
        const auto number = number_named(name);
        if (!number) return 0;
        any = true;
        if (static_cast<std::int64_t>(*number) == own) return 0;
        file_key found;
        // name ends where the entry's name does, in the entry itself.
        const int failure = key_of(table.fd, name.data(), 0, found);
        if (failure == ENOENT) return 0;
        if (failure != 0) return failure;
        return found == held ? EBUSY : 0;
    });
    return code == ENOENT || code == ESRCH ? 0 : code;
}

// The same for every descriptor table of process pid. A process whose first
// thread has ended shows no descriptors in /proc/PID/fd, though its other
// threads may hold some: then theirs are examined.
int examine_process(int proc, std::uint64_t pid, std::int64_t own, const file_key& held) {
    bool any = false;
    proc_path table;
    table << pid << "/fd";
    if (int code = examine_table(proc, table, own, held, any); code != 0 || any) return code;
    proc_path threads;
    threads << pid << "/task";
    // The task directory counts a link for each thread besides its own two.
    struct stat listing {};
    if (fstatat(proc, threads.c_str(), &listing, 0) != 0)
        return errno == ENOENT || errno == ESRCH ? 0 : errno;
    if (listing.st_nlink <= 3) return 0;
    const descriptor_closer listed{
        openat(proc, threads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (listed.fd == -1) return errno == ENOENT || errno == ESRCH ? 0 : errno;
    const int code = for_each_entry(listed.fd, [&](std::string_view name) {
        const auto thread = number_named(name);
        if (!thread || *thread == pid) return 0;
        proc_path thread_table;
        thread_table << pid << "/task/" << *thread << "/fd";
        bool ignored = false;
        return examine_table(proc, thread_table, own, held, ignored);
    });
    return code == ENOENT || code == ESRCH ? 0 : code;
}

// Succeeds only where every process could be examined and none but this
// one, through descriptor fd alone, has the file open; otherwise fails with
// std::errc::device_or_resource_busy.
status no_other_holder(int fd) {
    file_key held;
    if (key_of(fd, "", AT_EMPTY_PATH, held) != 0) return system_error(EBUSY);
    const descriptor_closer proc{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (proc.fd == -1 || !shows_every_process(proc.fd)) return system_error(EBUSY);
    const auto self = static_cast<std::uint64_t>(getpid());
    const int code = for_each_entry(proc.fd, [&](std::string_view name) {
        const auto pid = number_named(name);
        if (!pid) return 0;
        return examine_process(proc.fd, *pid, *pid == self ? fd : -1, held);
    });
    if (code != 0) return system_error(EBUSY);
    return std::nullopt;
}

}  // namespace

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
result<deletion_hold::attempt> deletion_hold::try_once(system_state<deletion_hold>& held,
                                                       other_holders others) {
    if (others == other_holders::do_not_matter) return attempt::unguarded;
    if (fcntl(held.opened, F_SETLEASE, F_WRLCK) == 0) {
        held.leased = true;
        return attempt::alone;
    }
    return errno == EAGAIN ? attempt::busy : attempt::unguarded;
}

bool deletion_hold::others_wait() { return true; }

// The descriptor is the caller's own throughout.
void deletion_hold::hand_back(system_state<deletion_hold>& /*held*/, file& /*opened*/,
                              bool /*alone*/) {}

void deletion_hold::let_go(system_state<deletion_hold>& held, file& /*opened*/) {
    if (held.leased) (void)fcntl(held.opened, F_SETLEASE, F_UNLCK);
    held.leased = false;
}

// A lease that is no longer a plain write lease is being broken: another
// program is waiting to open the file. Without a lease only a look at every
// process's open files can show that no other program has the file open;
// once the file is gone there is nothing more such a look could show.
bool deletion_hold::still_alone() {
    if (state_->leased) return fcntl(state_->opened, F_GETLEASE) == F_WRLCK;
    return deleted_ || others_ == other_holders::do_not_matter ||
           succeeded(no_other_holder(state_->opened));
}

// An open that found the file before its name went breaks the lease only
// once it runs again, which on a busy machine may take a moment: the lease
// is held that long before it is asked.
bool deletion_hold::opened_in_the_deletion() {
    if (!deleted_ || !state_->leased) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fcntl(state_->opened, F_GETLEASE) != F_WRLCK;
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

std::string_view system_line_end() { return "\n"; }

namespace {

// Reads a whole decimal number, and nothing else, from text.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t number = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (failure != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return number;
}

}  // namespace

// The variable alone says only that some stream of the process went to the
// journal; standard error may have been redirected since.
bool standard_error_is_journal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) return false;
    const std::string_view stream = named;
    const std::size_t colon = stream.find(':');
    if (colon == std::string_view::npos) return false;
    const auto device = whole_number(stream.substr(0, colon));
    const auto inode = whole_number(stream.substr(colon + 1));
    struct stat status_buffer {};
    if (!device || !inode || fstat(STDERR_FILENO, &status_buffer) != 0) return false;
    return static_cast<std::uint64_t>(status_buffer.st_dev) == *device &&
           static_cast<std::uint64_t>(status_buffer.st_ino) == *inode;
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool switches_ignore_case() { return false; }

}  // namespace platform
