// How runs keep out of each other's way on Windows: pairs of mutexes, in
// the session's namespace and the machine's, named after the file or the
// directory they stand for.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/locks.hpp"
#include "platform/windows/system.hpp"

namespace platform {
using namespace windows;
namespace {

std::wstring hex_digits(std::uint64_t value) {
    std::wstring hex(16, L'0');
    for (std::size_t digit = 16; digit-- > 0; value >>= 4)
        hex[digit] = L"0123456789abcdef"[value & 15];
    return hex;
}

// The namespaces of the lock's mutexes: the machine's, the longer, and the
// session's.
const std::wstring machine_namespace = L"Global\\";
const std::wstring session_namespace = L"Local\\";

// The lock's name is the current directory's file ID, which is the same
// whichever name the directory was reached by: a link, a junction, a second
// drive letter, the short name or a share. The volume's serial number is
// left out, since Wine makes it up from the drive letter it finds the
// directory under, so that one directory can show two serial numbers; two
// directories on different volumes that share an ID only wait for each
// other.
std::optional<std::wstring> identity_lock_name() {
    scoped_handle directory(CreateFileW(L".", FILE_READ_ATTRIBUTES, share_all, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!directory.valid()) return std::nullopt;
    std::array<unsigned char, 16> id{};
    FILE_ID_INFO id_information{};
    BY_HANDLE_FILE_INFORMATION information{};
    const auto no_id = [&id] {
        return std::all_of(id.begin(), id.end(), [](unsigned char byte) { return byte == 0; });
    };
    if (GetFileInformationByHandleEx(directory.get(), FileIdInfo, &id_information,
                                     sizeof id_information))
        std::memcpy(id.data(), id_information.FileId.Identifier, id.size());
    // Older systems and some file systems give only the 64-bit index, which
    // on NTFS is the low half of the 128-bit ID, so that there both give one
    // name.
    if (no_id() && GetFileInformationByHandle(directory.get(), &information)) {
        const std::uint64_t index =
            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
        for (std::size_t byte = 0; byte < 8; ++byte)
            id[byte] = static_cast<unsigned char>(index >> (8 * byte));
    }
    directory.close();
    if (no_id()) return std::nullopt;
    std::wstring hex;
    for (std::size_t byte = id.size(); byte-- > 0;) {
        hex += L"0123456789abcdef"[id[byte] >> 4];
        hex += L"0123456789abcdef"[id[byte] & 15];
    }
    return L"kesta-directory-" + hex;
}

// Only where the directory cannot be opened, or has no ID, is the lock named
// after the text of its full path, which other names of the same directory
// do not share. Names are compared case-sensitively and may hold no
// backslash after the namespace prefix, while paths are case-insensitive and
// never hold '/'.
result<std::wstring> path_lock_name() {
    DWORD room = GetFullPathNameW(L".", 0, nullptr, nullptr);
    if (room == 0) return system_error();
    std::wstring path(room, L'\0');
    DWORD length = GetFullPathNameW(L".", room, path.data(), nullptr);
    if (length == 0) return system_error();
    if (length >= room) return system_error(ERROR_INSUFFICIENT_BUFFER);
    path.resize(length);

    std::wstring lowered(path.size(), L'\0');
    if (!path.empty() && LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, path.data(),
                                       static_cast<int>(path.size()), lowered.data(),
                                       static_cast<int>(lowered.size()), nullptr, nullptr, 0) == 0)
        return system_error();
    std::replace(lowered.begin(), lowered.end(), L'\\', L'/');

    const std::wstring prefix = L"kesta-path-";
    if (machine_namespace.size() + prefix.size() + lowered.size() < MAX_PATH)
        return prefix + lowered;
    // Too long for a name: a hash stands in. Two directories that share it
    // only wait for each other.
    std::uint64_t hash = 14695981039346656037u;
    for (wchar_t character : lowered) {
        hash ^= static_cast<std::uint16_t>(character);
        hash *= 1099511628211u;
    }
    std::wstring hex(16, L'0');
    for (std::size_t digit = 16; digit-- > 0; hash >>= 4)
        hex[digit] = L"0123456789abcdef"[hash & 15];
    return prefix + hex;
}

result<std::wstring> lock_name() {
    if (auto name = identity_lock_name()) return *name;
    return path_lock_name();
}

// A run holds the directory's mutex in its session's namespace, where every
// run of the session meets it, and also in the machine's, where runs of
// other sessions meet it. Making a mutex there takes a right that only some
// accounts have, so a run without it holds the session's mutex alone; that
// one mutex is what keeps such a run apart from a run of the same session
// that holds both.
// Only the rights the lock uses are asked for, so that a mutex made by
// another account opens wherever its owner lets others wait on it.
HANDLE open_mutex(const std::wstring& name) {
    return CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
}

void give_back(scoped_handle& mutex) {
    if (!mutex.valid()) return;
    ReleaseMutex(mutex.get());
    mutex.close();
}

// An abandoned mutex belonged to a run that ended without releasing it;
// this run holds it now all the same. The wait ends at the deadline, a
// GetTickCount64 reading.
status take(HANDLE mutex, ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = deadline > now ? static_cast<DWORD>(deadline - now) : 0;
    const DWORD outcome = WaitForSingleObject(mutex, left);
    if (outcome == WAIT_OBJECT_0 || outcome == WAIT_ABANDONED) return std::nullopt;
    if (outcome == WAIT_TIMEOUT) return error{std::make_error_code(std::errc::timed_out)};
    return system_error();
}

ULONGLONG lock_deadline() { return GetTickCount64() + ULONGLONG{lock_wait_seconds} * 1000; }

// The mutexes that one lock holds, the session's given back first.
struct held_mutexes {
    held_mutexes() = default;
    held_mutexes(const held_mutexes&) = delete;
    held_mutexes& operator=(const held_mutexes&) = delete;
    ~held_mutexes() {
        give_back(session_wide);
        give_back(machine_wide);
    }
    scoped_handle machine_wide;
    scoped_handle session_wide;
};

// Every run takes the machine's mutex before the session's, so that no two
// runs each hold one and wait for the other's.
status take_both(held_mutexes& held, const std::wstring& name) {
    const ULONGLONG deadline = lock_deadline();
    scoped_handle machine_wide(open_mutex(machine_namespace + name));
    if (machine_wide.valid()) {
        if (auto failure = take(machine_wide.get(), deadline); failed(failure)) return failure;
        held.machine_wide = std::move(machine_wide);
    }
    scoped_handle session_wide(open_mutex(session_namespace + name));
    if (!session_wide.valid()) return system_error();
    if (auto failure = take(session_wide.get(), deadline); failed(failure)) return failure;
    held.session_wide = std::move(session_wide);
    return std::nullopt;
}

}  // namespace

// The lock is a pair of mutexes named after the file's volume serial number
// and file ID, as the directory's is, so that no lock that another program
// takes on the file, on any of its bytes or all of them, can hold a run up,
// and readers of the file are never kept out.
template <>
struct system_state<file> : held_mutexes {};

template <>
void system_state_deleter<file>::operator()(system_state<file>* held) const {
    delete held;
}

status file::wait_for_lock() {
    FILE_ID_INFO id_information{};
    std::array<unsigned char, 16> id{};
    std::uint64_t volume = 0;
    if (GetFileInformationByHandleEx(native(handle_), FileIdInfo, &id_information,
                                     sizeof id_information)) {
        std::memcpy(id.data(), id_information.FileId.Identifier, id.size());
        volume = id_information.VolumeSerialNumber;
    } else {
        auto identity = identity_of_handle(native(handle_));
        if (!identity.ok()) return identity.failure();
        volume = identity.value().device;
        for (std::size_t byte = 0; byte < 8; ++byte)
            id[byte] = static_cast<unsigned char>(identity.value().index >> (8 * byte));
    }
    std::wstring name = L"kesta-file-" + hex_digits(volume) + L"-";
    for (std::size_t byte = id.size(); byte-- > 0;) {
        name += L"0123456789abcdef"[id[byte] >> 4];
        name += L"0123456789abcdef"[id[byte] & 15];
    }
    auto* held = new (std::nothrow) system_state<file>{};
    if (held == nullptr) return system_error(ERROR_NOT_ENOUGH_MEMORY);
    owned_system_state<file> lock(held);
    if (auto failure = take_both(*held, name); failed(failure)) return failure;
    lock_ = std::move(lock);
    return std::nullopt;
}

template <>
struct system_state<directory_lock> : held_mutexes {};

template <>
void system_state_deleter<directory_lock>::operator()(system_state<directory_lock>* held) const {
    delete held;
}

directory_lock::~directory_lock() = default;

result<directory_lock> lock_current_directory(
    std::string_view /*report_name*/, std::initializer_list<std::string_view> /*other_names*/) {
    auto name = lock_name();
    if (!name.ok()) return name.failure();
    auto* held = new (std::nothrow) system_state<directory_lock>{};
    if (held == nullptr) return system_error(ERROR_NOT_ENOUGH_MEMORY);
    owned_system_state<directory_lock> lock(held);
    if (auto failure = take_both(*held, name.value()); failed(failure)) return *failure;
    return directory_lock(std::move(lock));
}

}  // namespace platform
