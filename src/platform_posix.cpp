// The POSIX primitives and tasks of the platform layer.
//
// Root may write and delete files whose permission bits forbid it; DOS may
// not. So read-only is decided here from the permission bits, before the
// kernel would allow the operation.
#include "platform.hpp"
#include "platform_primitives.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

namespace {

// An open file description lock covers the whole file and belongs to the
// descriptor's open file description, not to the process, and it is apart
// from flock's locks, which guards such as flock(1) take. Where the system
// has no such locks, flock is the next best.
status lock_descriptor(int fd) {
    const int access = fcntl(fd, F_GETFL);
    if (access == -1) return system_error();
    const bool writable = (access & O_ACCMODE) != O_RDONLY;
#if defined(F_OFD_SETLKW)
    struct flock whole {};
    whole.l_type = writable ? F_WRLCK : F_RDLCK;
    whole.l_whence = SEEK_SET;
    int outcome;
    do outcome = fcntl(fd, F_OFD_SETLKW, &whole);
    while (outcome != 0 && errno == EINTR);
    if (outcome == 0) return std::nullopt;
    if (errno != EINVAL) return system_error();
#endif
    int outcome_of_flock;
    do outcome_of_flock = flock(fd, writable ? LOCK_EX : LOCK_SH);
    while (outcome_of_flock != 0 && errno == EINTR);
    if (outcome_of_flock != 0) return system_error();
    return std::nullopt;
}

}  // namespace

status file::wait_for_lock() { return lock_descriptor(descriptor(handle_)); }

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
