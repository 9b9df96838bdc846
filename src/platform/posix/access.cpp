// Who may change a file on POSIX: a new file given the permission bits,
// access ACL, owner and group of the file it stands beside, and whether the
// directory lets this process delete a name.
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/access.hpp"
#include "platform/files.hpp"
#include "platform/posix/system.hpp"

namespace platform {
using namespace posix;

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

// The directory's write and search permissions, as the effective user has
// them, decide whether its entries may go.
result<bool> may_delete(std::string_view /*name*/) {
    if (faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0) return true;
    if (errno == EACCES || errno == EROFS) return false;
    return system_error();
}
}  // namespace platform
