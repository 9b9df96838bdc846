// Which file a name or an open file is on POSIX: the device and inode of a
// name, and the lasting identity of an open file from its file system's
// UUID or ID, its inode and its birth time.
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#if defined(__linux__)
#include <sys/ioctl.h>
#endif

#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/posix/system.hpp"

namespace platform {
using namespace posix;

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

// The volume is the file system's UUID where the system gives it (on btrfs
// the whole file system's), and its f_fsid elsewhere.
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
}  // namespace platform
