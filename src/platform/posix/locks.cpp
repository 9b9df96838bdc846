// How runs keep out of each other's way on POSIX: a file's lock, a name
// only this program takes together with a lock far past the file's data,
// and the directory's lock on the run report.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/locks.hpp"
#include "platform/posix/system.hpp"
#include "platform/primitives.hpp"

namespace platform {
using namespace posix;

// The lock a run holds besides its descriptor's: the socket whose name it
// took, closed when the lock goes.
template <>
struct system_state<file> {
    owned_descriptor socket;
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
// The socket that holds the name, or none where the system gives no such
// names here (a filter that forbids the socket); the descriptor's lock alone
// then keeps runs apart.
result<owned_descriptor> take_name(const std::string& name, lock_clock::time_point deadline) {
    owned_descriptor socket_descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_descriptor.valid()) return owned_descriptor();
    auto taken = poll_lock(deadline, [&] { return try_name(socket_descriptor.get(), name); });
    if (taken.ok() && taken.value() == lock_attempt::held) return socket_descriptor;
    if (taken.ok()) return timed_out();
    return owned_descriptor();
}
#endif

result<owned_descriptor> lock_descriptor(int fd) {
    const lock_clock::time_point deadline =
        lock_clock::now() + std::chrono::seconds(lock_wait_seconds);
    const int access = fcntl(fd, F_GETFL);
    if (access == -1) return system_error();
    const bool writable = (access & O_ACCMODE) != O_RDONLY;
    struct stat status_buffer {};
    if (fstat(fd, &status_buffer) != 0) return system_error();
    owned_descriptor socket_descriptor;
#if defined(__linux__)
    const std::string name = "kesta-lock-" + std::to_string(status_buffer.st_dev) + "-" +
                             std::to_string(status_buffer.st_ino);
    // Readers never keep each other out, so a reader takes no name.
    if (writable) {
        auto taken = take_name(name, deadline);
        if (!taken.ok()) return taken.failure();
        socket_descriptor = std::move(taken.value());
    }
#endif
    result<lock_attempt> locked = lock_attempt::busy;
#if defined(F_OFD_SETLK)
    locked = poll_lock(deadline, [&] { return try_byte(fd, writable, socket_descriptor.valid()); });
    if (locked.ok() || locked.failure().code != std::errc::invalid_argument) {
        if (!locked.ok()) return locked.failure();
        if (locked.value() == lock_attempt::busy) return timed_out();
        return socket_descriptor;
    }
#endif
    locked = poll_lock(deadline, [&] { return try_flock(fd, writable); });
    if (!locked.ok()) return locked.failure();
    if (locked.value() == lock_attempt::busy) return timed_out();
    return socket_descriptor;
}

}  // namespace

status file::wait_for_lock() {
    auto locked = lock_descriptor(descriptor(handle_));
    if (!locked.ok()) return locked.failure();
    if (!locked.value().valid()) return std::nullopt;
    auto* held = new (std::nothrow) system_state<file>{std::move(locked.value())};
    if (held == nullptr) return system_error(ENOMEM);
    lock_.reset(held);
    return std::nullopt;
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
}  // namespace platform
