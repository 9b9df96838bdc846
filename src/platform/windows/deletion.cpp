// Holding a file for its deletion on Windows: a handle that shares nothing,
// and the deletion through it.
#include <new>
#include <string>
#include <string_view>

#include "platform/deletion.hpp"
#include "platform/files.hpp"
#include "platform/windows/system.hpp"

namespace platform {
using namespace windows;

// While the file is held: a handle for its status alone, which takes part in
// no sharing, and, once it could be had, the handle that shares nothing.
template <>
struct system_state<deletion_hold> {
    std::wstring name;
    file_identity expected;
    scoped_handle status_only;
    scoped_handle alone;
};

template <>
void system_state_deleter<deletion_hold>::operator()(system_state<deletion_hold>* held) const {
    delete held;
}

namespace {

// The identity of FileDispositionInfoEx, which the headers at hand leave out.
constexpr auto disposition_ex_class = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// With POSIX semantics the name goes at once, even while other handles
// remain; systems and file systems without them refuse the request, and
// then the file goes when its last handle closes.
bool set_delete_disposition(HANDLE handle) {
    FILE_DISPOSITION_INFO_EX posix_disposition{};
    posix_disposition.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    if (SetFileInformationByHandle(handle, disposition_ex_class, &posix_disposition,
                                   sizeof posix_disposition))
        return true;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

}  // namespace

// The caller's handle shares reading, writing and deletion, and would let
// another program open the file and write into it while it is being
// deleted; it would also keep this run from opening the file alone. So it
// is closed, once a handle for the file's status alone, which a handle that
// shares nothing does not exclude, holds the very file that name reached.
result<owned_system_state<deletion_hold>> deletion_hold::begin(std::string_view name,
                                                               file_identity expected,
                                                               file& opened) {
    auto wide = wide_name(name);
    if (!wide.ok()) return wide.failure();
    scoped_handle status_only(CreateFileW(wide.value().c_str(), FILE_READ_ATTRIBUTES, share_all,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
    if (!status_only.valid()) return system_error();
    auto found = identity_of_handle(status_only.get());
    if (!found.ok()) return found.failure();
    if (found.value() != expected) return system_error(ERROR_FILE_NOT_FOUND);
    auto* held = new (std::nothrow)
        system_state<deletion_hold>{wide.value(), expected, std::move(status_only), {}};
    if (held == nullptr) return system_error(ERROR_NOT_ENOUGH_MEMORY);
    (void)opened.close();
    return owned_system_state<deletion_hold>(held);
}

// Shares nothing, and so is had only while no other handle of the file is
// open anywhere, and keeps every other open away while it lasts. Reads go
// through it, and the deletion needs DELETE. A name that reaches another
// file by now is not held.
result<deletion_hold::attempt> deletion_hold::try_once(system_state<deletion_hold>& held,
                                                       other_holders /*others*/) {
    scoped_handle handle(
        CreateFileW(held.name.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_SHARING_VIOLATION) return attempt::busy;
        return system_error(failure);
    }
    auto accepted = accept_opened(std::move(handle), false);
    if (!accepted.ok()) return accepted.failure();
    scoped_handle alone(native(accepted.value()));
    auto found = identity_of_handle(alone.get());
    if (!found.ok()) return found.failure();
    if (found.value() != held.expected) return system_error(ERROR_FILE_NOT_FOUND);
    held.alone = std::move(alone);
    return attempt::alone;
}

// Held alone, the caller reads on through the handle that shares nothing.
// Otherwise the file is opened again as the caller had it, shared, where
// its name still reaches it; where not, the handle for its status stands
// in, so that the caller's file is never left closed.
void deletion_hold::hand_back(system_state<deletion_hold>& held, file& opened, bool alone) {
    if (alone) {
        opened.handle_ = stored(held.alone.release());
        return;
    }
    scoped_handle shared(
        CreateFileW(held.name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    auto found = shared.valid() ? identity_of_handle(shared.get()) : system_error();
    if (found.ok() && found.value() == held.expected)
        opened.handle_ = stored(shared.release());
    else
        opened.handle_ = stored(held.status_only.release());
}

// An open refused with a sharing violation is an open that failed; many
// programs drop what they meant to write then.
bool deletion_hold::others_wait() { return false; }

// A hold that deleted nothing shares the file again: the handle that shares
// nothing goes first, since it would keep even the shared one out.
void deletion_hold::let_go(system_state<deletion_hold>& held, file& opened) {
    (void)opened.close();
    hand_back(held, opened, false);
}

// Nothing can open a file that is open alone, not even as it goes.
bool deletion_hold::opened_in_the_deletion() { return false; }

// Nothing can ask for a file that is open alone.
bool deletion_hold::still_alone() { return true; }

// Deleted through the handle that shares nothing, which is then closed at
// once: the file goes with it, and no other program can have opened it in
// between. It is never set aside under another name: no other program can
// open a file held alone, not even in the moment it goes, so nothing can
// have been written into it that a run killed then would lose, and a
// rename would only leave a name behind for a later run to clean up.
status deletion_hold::delete_held(std::string_view /*set_aside_name*/) {
    // The status handle goes first: a file whose deletion is set goes with
    // its last handle, and a program could open it again in between.
    state_->status_only.close();
    if (!set_delete_disposition(native(opened_->handle_))) return system_error();
    // The deletion is set, so the file goes when the handle closes, at the
    // latest when the process ends.
    (void)opened_->close();
    return std::nullopt;
}

// Nothing is ever set aside here, so there is no name to delete.
status deletion_hold::delete_name(std::string_view /*name*/) {
    return error{std::make_error_code(std::errc::function_not_supported)};
}

}  // namespace platform
