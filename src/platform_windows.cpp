// The Windows primitives and tasks of the platform layer.
//
// Windows already keeps read-only files the DOS way, but where its own check
// is bypassed (Wine run by root opens them for writing) the rule would go, so
// the attribute is checked here as well. Files are shared for reading,
// writing and deletion, so that other programs meet them as on POSIX.
#include "platform.hpp"
#include "platform_primitives.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD write_access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;

// ReadFile and WriteFile count in DWORDs; larger buffers go in pieces.
constexpr std::size_t largest_transfer = std::size_t{1} << 30;

error system_error(DWORD number = GetLastError()) {
    return {std::error_code(static_cast<int>(number), std::system_category())};
}

bool is(const error& failure, DWORD number) {
    return failure.code == std::error_code(static_cast<int>(number), std::system_category());
}

// The handle travels through the header as an integer, which it is.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::intptr_t stored(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// A handle that is closed when it goes out of scope, unless released first.
// A file that failed to open gives INVALID_HANDLE_VALUE and a mutex gives
// null; neither is closed.
class scoped_handle {
public:
    scoped_handle() = default;
    explicit scoped_handle(HANDLE handle) : handle_(handle) {}
    scoped_handle(scoped_handle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    scoped_handle& operator=(scoped_handle&& other) noexcept {
        if (this != &other) {
            (void)close();
            handle_ = other.release();
        }
        return *this;
    }
    scoped_handle(const scoped_handle&) = delete;
    scoped_handle& operator=(const scoped_handle&) = delete;
    ~scoped_handle() { (void)close(); }

    [[nodiscard]] HANDLE get() const { return handle_; }
    [[nodiscard]] bool valid() const {
        return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr;
    }
    [[nodiscard]] HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    // Whether the handle closed; one that holds nothing closes at once.
    bool close() { return !valid() || CloseHandle(release()) != 0; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Names come as UTF-8, which covers the ASCII names the program uses.
result<std::wstring> wide_name(std::string_view name) {
    std::wstring wide;
    if (name.empty()) return wide;
    if (name.size() > INT_MAX) return system_error(ERROR_FILENAME_EXCED_RANGE);
    const int length = static_cast<int>(name.size());
    int wide_length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), length, nullptr, 0);
    if (wide_length == 0) return system_error();
    wide.resize(static_cast<std::size_t>(wide_length));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), length, wide.data(),
                            wide_length) == 0)
        return system_error();
    return wide;
}

result<std::size_t> write_through(HANDLE handle, std::span<const std::byte> bytes,
                                  OVERLAPPED* place) {
    const DWORD wanted = static_cast<DWORD>(std::min(bytes.size(), largest_transfer));
    DWORD count = 0;
    if (!WriteFile(handle, bytes.data(), wanted, &count, place)) return system_error();
    return std::size_t{count};
}

// One write at the handle's own position, for the console and the note.
result<std::size_t> write_here_once(std::intptr_t handle, std::span<const std::byte> bytes) {
    return write_through(native(handle), bytes, nullptr);
}

// Checks that an opened handle is a regular file, not a link (and, for
// writing, not read-only). Closes it on refusal.
result<std::intptr_t> accept_opened(scoped_handle handle, bool for_writing) {
    BY_HANDLE_FILE_INFORMATION information{};
    DWORD refusal = ERROR_SUCCESS;
    if (GetFileType(handle.get()) != FILE_TYPE_DISK)
        refusal = ERROR_INVALID_PARAMETER;
    else if (!GetFileInformationByHandle(handle.get(), &information))
        refusal = GetLastError();
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        refusal = ERROR_CANT_RESOLVE_FILENAME;
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
             (for_writing && (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0))
        refusal = ERROR_ACCESS_DENIED;
    if (refusal != ERROR_SUCCESS) {
        handle.close();
        return system_error(refusal);
    }
    return stored(handle.release());
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link (a symbolic link, a junction)
// as itself, which accept_opened then refuses, instead of what it points to.
result<std::intptr_t> open_checked(std::string_view name, const primitives::open_request& request,
                                   DWORD disposition) {
    auto wide = wide_name(name);
    if (!wide.ok()) return wide.failure();
    DWORD access = GENERIC_READ;
    if (request.wanted == primitives::access::write_only) access = write_access;
    if (request.wanted == primitives::access::read_write) access = write_access | GENERIC_READ;
    scoped_handle handle(CreateFileW(wide.value().c_str(), access, share_all, nullptr, disposition,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
    if (!handle.valid()) return system_error();
    return accept_opened(std::move(handle), request.refuse_read_only);
}

// The note of an unfinished append is a named stream of the file itself,
// reached through the file's path. Where the volume has no named streams the
// name would make a second file in the directory instead, so none is given.
result<std::wstring> note_stream(HANDLE handle) {
    DWORD volume_flags = 0;
    if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr,
                                       0))
        return system_error();
    if ((volume_flags & FILE_NAMED_STREAMS) == 0)
        return error{std::make_error_code(std::errc::not_supported)};
    DWORD room = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_OPENED);
    if (room == 0) return system_error();
    std::wstring path(room, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, path.data(), room, FILE_NAME_OPENED);
    if (length == 0) return system_error();
    if (length >= room) return system_error(ERROR_INSUFFICIENT_BUFFER);
    path.resize(length);
    // The name dates from when a note was kept only while a copy was
    // unfinished; notes already on disk carry it, so it stays.
    return path + L":kesta.unfinished";
}

file_identity identity_from(const BY_HANDLE_FILE_INFORMATION& information) {
    return file_identity{
        information.dwVolumeSerialNumber,
        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

result<file_identity> identity_of_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return system_error();
    return identity_from(information);
}

bool not_supported(const error& failure) { return failure.code == std::errc::not_supported; }

// The console mode found at the start, put back when the program ends.
HANDLE changed_console = nullptr;
DWORD earlier_console_mode = 0;

void restore_console_mode() { SetConsoleMode(changed_console, earlier_console_mode); }

// A standard handle that is missing, or whose value was never valid in this
// process, could be the value of a file opened later.
bool needs_placeholder(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
    SetLastError(ERROR_SUCCESS);
    return GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE;
}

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

namespace primitives {

result<std::intptr_t> open_existing(std::string_view name, const open_request& request) {
    return open_checked(name, request, OPEN_EXISTING);
}

result<std::intptr_t> create_new(std::string_view name, const open_request& request) {
    return open_checked(name, request, CREATE_NEW);
}

// A file this program makes must never be read-only, or every later run
// would refuse it. Windows itself never makes it so, but Wine does where the
// umask takes the owner's write permission away.
status give_owner_write(std::intptr_t opened) {
    HANDLE handle = native(opened);
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return system_error();
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return std::nullopt;
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic))
        return system_error();
    return std::nullopt;
}

result<file_status> describe(std::intptr_t handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(native(handle), &information)) return system_error();
    const FILETIME& written = information.ftLastWriteTime;
    return file_status{(std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow,
                       identity_from(information),
                       static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) |
                                                 written.dwLowDateTime),
                       (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0};
}

// A file deleted while open keeps its link until its last handle closes, but
// its deletion is pending from then on, and no open reaches it any more.
result<bool> has_a_name(std::intptr_t handle) {
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(native(handle), FileStandardInfo, &standard, sizeof standard))
        return system_error();
    return standard.NumberOfLinks > 0 && standard.DeletePending == FALSE;
}

// The value of no handle is also the process's own pseudo-handle, which
// CloseHandle would accept without complaint.
status close(std::intptr_t handle) {
    scoped_handle closing(native(handle));
    if (!closing.valid()) return system_error(ERROR_INVALID_HANDLE);
    if (!closing.close()) return system_error();
    return std::nullopt;
}

std::size_t page_size() {
    SYSTEM_INFO information{};
    GetSystemInfo(&information);
    return information.dwPageSize > 0 ? information.dwPageSize : std::size_t{4096};
}

result<std::size_t> read_once_at(std::intptr_t handle, std::uint64_t offset,
                                 std::span<std::byte> buffer) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD wanted = static_cast<DWORD>(std::min(buffer.size(), largest_transfer));
    DWORD count = 0;
    if (!ReadFile(native(handle), buffer.data(), wanted, &count, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return system_error();
    }
    return std::size_t{count};
}

result<std::size_t> write_once_at(std::intptr_t handle, std::uint64_t offset,
                                  std::span<const std::byte> bytes) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return write_through(native(handle), bytes, &at);
}

// Every file write goes to the end. An appended file must grow only there; a
// rewritten file is emptied by its caller before its first write and then
// written in order, so its end is where the next byte belongs anyway. Opening with FILE_APPEND_DATA
// alone would do the same, but such a handle may not be truncated. Both
// offsets at their highest mean the end of the file, found anew for each
// write, as O_APPEND does.
result<std::size_t> write_once(std::intptr_t handle, std::span<const std::byte> bytes) {
    OVERLAPPED end_of_file{};
    end_of_file.Offset = 0xFFFFFFFF;
    end_of_file.OffsetHigh = 0xFFFFFFFF;
    return write_through(native(handle), bytes, &end_of_file);
}

bool reports_missing_file(const error& failure) { return is(failure, ERROR_FILE_NOT_FOUND); }

bool reports_existing_file(const error& failure) { return is(failure, ERROR_FILE_EXISTS); }

bool reports_denied_access(const error& failure) { return is(failure, ERROR_ACCESS_DENIED); }

bool reports_file_in_use(const error& failure) {
    return is(failure, ERROR_SHARING_VIOLATION) || is(failure, ERROR_LOCK_VIOLATION);
}

error stalled_write() { return system_error(ERROR_WRITE_FAULT); }

}  // namespace primitives

status file::flush_to_disk() {
    if (!FlushFileBuffers(native(handle_))) return system_error();
    return std::nullopt;
}

// Windows has no write-back that starts without waiting for it.
status file::start_flush() { return std::nullopt; }

// Setting the end of file directly leaves the file position alone, as
// ftruncate does; SetEndOfFile would first have to move it.
status file::truncate(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(LLONG_MAX))
        return system_error(ERROR_INVALID_PARAMETER);
    FILE_END_OF_FILE_INFO end_of_file{};
    end_of_file.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(native(handle_), FileEndOfFileInfo, &end_of_file,
                                    sizeof end_of_file))
        return system_error();
    return std::nullopt;
}

// The volume serial number and the file index stay as they are when a
// volume comes back.
result<lasting_identity> file::identify_lastingly() {
    auto identity = identity_of_handle(native(handle_));
    if (!identity.ok()) return identity.failure();
    return lasting_identity{identity.value().device, identity.value().index, 0};
}

result<lasting_identity> file::identify_as_earlier_versions() { return identify_lastingly(); }

// A new file takes its directory's inherited access rules, as files there do.
status file::take_access_of(file& /*model*/) { return std::nullopt; }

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

result<std::optional<std::string>> file::read_note() {
    auto stream = note_stream(native(handle_));
    if (!stream.ok()) {
        if (not_supported(stream.failure())) return std::optional<std::string>();
        return stream.failure();
    }
    scoped_handle note(CreateFileW(stream.value().c_str(), GENERIC_READ, share_all, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!note.valid()) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
        return system_error();
    }
    char text[note_capacity];
    DWORD length = 0;
    const bool read = ReadFile(note.get(), text, sizeof text, &length, nullptr) != 0;
    const DWORD failure = GetLastError();
    note.close();
    if (!read) return system_error(failure);
    // An empty stream is no note: clearing empties it before deleting it.
    if (length == 0) return std::optional<std::string>();
    if (length == sizeof text) return std::optional<std::string>(std::string());
    return std::optional<std::string>(std::string(text, length));
}

// The note is flushed on its own, since flushing the file may leave its
// other streams behind.
status file::write_note(std::string_view text) {
    auto stream = note_stream(native(handle_));
    if (!stream.ok()) return stream.failure();
    scoped_handle note(CreateFileW(stream.value().c_str(), GENERIC_WRITE, share_all, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!note.valid()) return system_error();
    FILE_END_OF_FILE_INFO empty{};
    status outcome;
    if (!SetFileInformationByHandle(note.get(), FileEndOfFileInfo, &empty, sizeof empty))
        outcome = system_error();
    if (succeeded(outcome))
        outcome = primitives::write_all(write_here_once, stored(note.get()),
                                        std::as_bytes(std::span(text.data(), text.size())))
                      .failure;
    if (succeeded(outcome) && !FlushFileBuffers(note.get())) outcome = system_error();
    if (!note.close() && succeeded(outcome)) outcome = system_error();
    return outcome;
}

// An empty note is no note. It is emptied and flushed before it is deleted,
// since a deletion stays pending while another program holds the stream
// open, and a note that came back after a crash would be taken as current.
status file::clear_note() {
    auto stream = note_stream(native(handle_));
    if (!stream.ok()) {
        if (not_supported(stream.failure())) return std::nullopt;
        return stream.failure();
    }
    scoped_handle note(CreateFileW(stream.value().c_str(), GENERIC_WRITE, share_all, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!note.valid()) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
        return system_error();
    }
    FILE_END_OF_FILE_INFO empty{};
    status outcome;
    if (!SetFileInformationByHandle(note.get(), FileEndOfFileInfo, &empty, sizeof empty) ||
        !FlushFileBuffers(note.get()))
        outcome = system_error();
    if (!note.close() && succeeded(outcome)) outcome = system_error();
    // Once empty the stream says nothing, so a failed deletion does no harm.
    if (succeeded(outcome)) DeleteFileW(stream.value().c_str());
    return outcome;
}

result<file_identity> identity_of(std::string_view name) {
    auto wide = wide_name(name);
    if (!wide.ok()) return wide.failure();
    scoped_handle handle(
        CreateFileW(wide.value().c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return system_error();
    return identity_of_handle(handle.get());
}

// The attributes of a link (a symbolic link, a junction) are its own; a
// name that opens as a character device or a pipe is one of those.
result<name_kind> kind_of(std::string_view name) {
    auto wide = wide_name(name);
    if (!wide.ok()) return wide.failure();
    const DWORD attributes = GetFileAttributesW(wide.value().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return system_error();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return name_kind::link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return name_kind::directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return name_kind::device;
    return name_kind::regular_file;
}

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
// between.
status deletion_hold::delete_held() {
    // The status handle goes first: a file whose deletion is set goes with
    // its last handle, and a program could open it again in between.
    state_->status_only.close();
    if (!set_delete_disposition(native(opened_->handle_))) return system_error();
    // The deletion is set, so the file goes when the handle closes, at the
    // latest when the process ends.
    (void)opened_->close();
    return std::nullopt;
}

// Opening the file for deletion alone, sharing everything, asks the file's
// and its directory's access rules without keeping anyone out.
result<bool> may_delete(std::string_view name) {
    auto wide = wide_name(name);
    if (!wide.ok()) return wide.failure();
    scoped_handle handle(CreateFileW(wide.value().c_str(), DELETE, share_all, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (handle.valid()) return true;
    const DWORD failure = GetLastError();
    if (failure == ERROR_ACCESS_DENIED) return false;
    return system_error(failure);
}

// NTFS records a new directory entry in its journal, which flushing the
// file commits.
status flush_current_directory() { return std::nullopt; }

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

date_time local_time() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

void prepare_process() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        if (!needs_placeholder(GetStdHandle(which))) continue;
        HANDLE placeholder =
            CreateFileW(L"NUL", which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE, share_all,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (placeholder != INVALID_HANDLE_VALUE) SetStdHandle(which, placeholder);
    }
    // A console carries out the erase sequence only with its terminal
    // processing on, which programs are started without. Redirected output
    // is left alone.
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(output, &mode)) return;
    const DWORD wanted_mode = mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    if (!SetConsoleMode(output, wanted_mode)) return;
    changed_console = output;
    earlier_console_mode = mode;
    // Without the handler the console keeps the mode; nothing else changes.
    (void)std::atexit(restore_console_mode);
}

// Written straight to the handle: the text is already in its DOS form, and
// the C runtime's text mode would add a second CR to every line end.
status console_write(console_stream stream, std::span<const std::byte> bytes) {
    HANDLE output =
        GetStdHandle(stream == console_stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return system_error(ERROR_INVALID_HANDLE);
    return primitives::write_all(write_here_once, stored(output), bytes).failure;
}

std::string_view system_line_end() { return "\r\n"; }

// Windows has no journal stream; its event log is not written through
// standard error.
bool standard_error_is_journal() { return false; }

// A console answers GetConsoleMode; a character device that is not one
// (NUL, a serial port) does not.
bool standard_error_is_terminal() {
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    if (errors == nullptr || errors == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    return GetFileType(errors) == FILE_TYPE_CHAR && GetConsoleMode(errors, &mode) != 0;
}

bool switches_ignore_case() { return true; }

}  // namespace platform
