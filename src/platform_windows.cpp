// The Windows implementation of the platform layer.
//
// Windows already keeps read-only files the DOS way, but where its own check
// is bypassed (Wine run by root opens them for writing) the rule would go, so
// the attribute is checked here as well. Files are shared for reading,
// writing and deletion, so that other programs meet them as on POSIX.
#include "platform.hpp"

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

error system_error(std::string_view operation, DWORD number = GetLastError()) {
    return {operation, std::error_code(static_cast<int>(number), std::system_category())};
}

bool is(const error& failure, DWORD number) {
    return failure.code == std::error_code(static_cast<int>(number), std::system_category());
}

// The handle travels through the header as an integer, which it is.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::intptr_t stored(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Names come as UTF-8, which covers the ASCII names the program uses.
result<std::wstring> wide_name(std::string_view name, std::string_view operation) {
    std::wstring wide;
    if (name.empty()) return wide;
    if (name.size() > INT_MAX) return system_error(operation, ERROR_FILENAME_EXCED_RANGE);
    const int length = static_cast<int>(name.size());
    int wide_length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), length, nullptr, 0);
    if (wide_length == 0) return system_error(operation);
    wide.resize(static_cast<std::size_t>(wide_length));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), length, wide.data(),
                            wide_length) == 0)
        return system_error(operation);
    return wide;
}

enum class write_place { at_position, at_end };

status write_all_to(HANDLE handle, std::span<const std::byte> bytes, std::string_view operation,
                    write_place place) {
    while (!bytes.empty()) {
        // Both offsets at their highest mean the end of the file, found
        // anew for each write, as O_APPEND does.
        OVERLAPPED end_of_file{};
        end_of_file.Offset = 0xFFFFFFFF;
        end_of_file.OffsetHigh = 0xFFFFFFFF;
        const DWORD wanted = static_cast<DWORD>(std::min(bytes.size(), largest_transfer));
        DWORD count = 0;
        if (!WriteFile(handle, bytes.data(), wanted, &count,
                       place == write_place::at_end ? &end_of_file : nullptr))
            return system_error(operation);
        // A write that takes nothing and reports nothing would loop forever.
        if (count == 0) return system_error(operation, ERROR_WRITE_FAULT);
        bytes = bytes.subspan(count);
    }
    return std::nullopt;
}

// Checks that an opened handle is a regular file, not a link (and, for
// writing, not read-only). Closes it on refusal.
result<std::intptr_t> accept_opened(HANDLE handle, std::string_view operation, bool for_writing) {
    BY_HANDLE_FILE_INFORMATION information{};
    DWORD refusal = ERROR_SUCCESS;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        refusal = ERROR_INVALID_PARAMETER;
    else if (!GetFileInformationByHandle(handle, &information))
        refusal = GetLastError();
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        refusal = ERROR_CANT_RESOLVE_FILENAME;
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
             (for_writing && (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0))
        refusal = ERROR_ACCESS_DENIED;
    if (refusal != ERROR_SUCCESS) {
        CloseHandle(handle);
        return system_error(operation, refusal);
    }
    return stored(handle);
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link (a symbolic link, a junction)
// as itself, which accept_opened then refuses, instead of what it points to.
result<std::intptr_t> open_checked(const std::wstring& name, DWORD access, DWORD disposition,
                                   std::string_view operation, bool for_writing) {
    HANDLE handle = CreateFileW(name.c_str(), access, share_all, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return system_error(operation);
    return accept_opened(handle, operation, for_writing);
}

// The note of an unfinished append is a named stream of the file itself,
// reached through the file's path. Where the volume has no named streams the
// name would make a second file in the directory instead, so none is given.
result<std::wstring> note_stream(HANDLE handle, std::string_view operation) {
    DWORD volume_flags = 0;
    if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr,
                                       0))
        return system_error(operation);
    if ((volume_flags & FILE_NAMED_STREAMS) == 0)
        return error{operation, std::make_error_code(std::errc::not_supported)};
    DWORD room = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_OPENED);
    if (room == 0) return system_error(operation);
    std::wstring path(room, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, path.data(), room, FILE_NAME_OPENED);
    if (length == 0) return system_error(operation);
    if (length >= room) return system_error(operation, ERROR_INSUFFICIENT_BUFFER);
    path.resize(length);
    return path + L":kesta.unfinished";
}

result<file_identity> identity_of_handle(HANDLE handle, std::string_view operation) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return system_error(operation);
    return file_identity{
        information.dwVolumeSerialNumber,
        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

// A file this program makes must never be read-only, or every later run
// would refuse it. Windows itself never makes it so, but Wine does where the
// umask takes the owner's write permission away.
status clear_read_only(HANDLE handle, std::string_view operation) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return system_error(operation);
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return std::nullopt;
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic))
        return system_error(operation);
    return std::nullopt;
}

// Opens name, or makes it if it is missing. Trying an existing file first
// tells it from a new one; a name that appears and vanishes again between the
// tries is tried a few times, never without end.
result<std::intptr_t> open_or_create(const std::wstring& name, DWORD access,
                                     std::string_view operation, bool for_writing, bool* created) {
    constexpr int attempts = 3;
    error last_failure = system_error(operation, ERROR_FILE_NOT_FOUND);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto opened = open_checked(name, access, OPEN_EXISTING, operation, for_writing);
        if (opened.ok() || !is(opened.failure(), ERROR_FILE_NOT_FOUND)) {
            if (created != nullptr) *created = false;
            return opened;
        }
        opened = open_checked(name, access, CREATE_NEW, operation, false);
        if (opened.ok()) {
            if (auto failure = clear_read_only(native(opened.value()), operation)) {
                CloseHandle(native(opened.value()));
                return *failure;
            }
            if (created != nullptr) *created = true;
            return opened;
        }
        if (!is(opened.failure(), ERROR_FILE_EXISTS)) return opened.failure();
        last_failure = opened.failure();
    }
    return last_failure;
}

bool not_supported(const error& failure) { return failure.code == std::errc::not_supported; }

constexpr std::size_t note_room = 256;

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
    HANDLE directory = CreateFileW(L".", FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return std::nullopt;
    std::array<unsigned char, 16> id{};
    FILE_ID_INFO id_information{};
    BY_HANDLE_FILE_INFORMATION information{};
    const auto no_id = [&id] {
        return std::all_of(id.begin(), id.end(), [](unsigned char byte) { return byte == 0; });
    };
    if (GetFileInformationByHandleEx(directory, FileIdInfo, &id_information, sizeof id_information))
        std::memcpy(id.data(), id_information.FileId.Identifier, id.size());
    // Older systems and some file systems give only the 64-bit index, which
    // on NTFS is the low half of the 128-bit ID, so that there both give one
    // name.
    if (no_id() && GetFileInformationByHandle(directory, &information)) {
        const std::uint64_t index =
            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
        for (std::size_t byte = 0; byte < 8; ++byte)
            id[byte] = static_cast<unsigned char>(index >> (8 * byte));
    }
    CloseHandle(directory);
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
    if (room == 0) return system_error("lock");
    std::wstring path(room, L'\0');
    DWORD length = GetFullPathNameW(L".", room, path.data(), nullptr);
    if (length == 0) return system_error("lock");
    if (length >= room) return system_error("lock", ERROR_INSUFFICIENT_BUFFER);
    path.resize(length);

    std::wstring lowered(path.size(), L'\0');
    if (!path.empty() && LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, path.data(),
                                       static_cast<int>(path.size()), lowered.data(),
                                       static_cast<int>(lowered.size()), nullptr, nullptr, 0) == 0)
        return system_error("lock");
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
struct held_mutexes {
    HANDLE machine_wide = nullptr;
    HANDLE session_wide = nullptr;
};

// The lock travels through the header as an integer.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
held_mutexes* held_by(std::intptr_t lock) { return reinterpret_cast<held_mutexes*>(lock); }

// Only the rights the lock uses are asked for, so that a mutex made by
// another account opens wherever its owner lets others wait on it.
HANDLE open_mutex(const std::wstring& name) {
    return CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
}

// An abandoned mutex belonged to a run that ended without releasing it;
// this run holds it now all the same.
bool take(HANDLE mutex) {
    const DWORD outcome = WaitForSingleObject(mutex, INFINITE);
    return outcome == WAIT_OBJECT_0 || outcome == WAIT_ABANDONED;
}

void give_back(HANDLE mutex) {
    if (mutex == nullptr) return;
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

std::size_t page_size() {
    SYSTEM_INFO information{};
    GetSystemInfo(&information);
    return information.dwPageSize > 0 ? information.dwPageSize : std::size_t{4096};
}

}  // namespace

transfer_buffer::transfer_buffer(std::size_t size) : alignment_(page_size()) {
    bytes_ = {static_cast<std::byte*>(::operator new[](size, std::align_val_t{alignment_})), size};
}

transfer_buffer::~transfer_buffer() {
    if (bytes_.data() != nullptr) ::operator delete[](bytes_.data(), std::align_val_t{alignment_});
}

file& file::operator=(file&& other) noexcept {
    if (this != &other) {
        if (is_open()) CloseHandle(native(handle_));
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}

file::~file() {
    if (is_open()) CloseHandle(native(handle_));
}

result<std::size_t> file::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    HANDLE handle = native(handle_);
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::uint64_t at_offset = offset + filled;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(at_offset & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>(at_offset >> 32);
        const DWORD wanted = static_cast<DWORD>(std::min(buffer.size() - filled, largest_transfer));
        DWORD count = 0;
        if (!ReadFile(handle, buffer.data() + filled, wanted, &count, &at)) {
            if (GetLastError() != ERROR_HANDLE_EOF) return system_error("read");
            break;
        }
        if (count == 0) break;
        filled += count;
    }
    return filled;
}

// Every file write goes to the end. An appended file must grow only there; a
// rewritten file is emptied when opened and then written in order, so its
// end is where the next byte belongs anyway. Opening with FILE_APPEND_DATA
// alone would do the same, but such a handle may not be truncated.
status file::write_all(std::span<const std::byte> bytes) {
    return write_all_to(native(handle_), bytes, "write", write_place::at_end);
}

status file::flush_to_disk() {
    if (!FlushFileBuffers(native(handle_))) return system_error("flush");
    return std::nullopt;
}

// Windows has no write-back that starts without waiting for it.
status file::start_flush() { return std::nullopt; }

// Setting the end of file directly leaves the file position alone, as
// ftruncate does; SetEndOfFile would first have to move it.
status file::truncate(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(LLONG_MAX))
        return system_error("truncate", ERROR_INVALID_PARAMETER);
    FILE_END_OF_FILE_INFO end_of_file{};
    end_of_file.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(native(handle_), FileEndOfFileInfo, &end_of_file,
                                    sizeof end_of_file))
        return system_error("truncate");
    return std::nullopt;
}

result<std::uint64_t> file::size() {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(native(handle_), &length)) return system_error("size");
    return static_cast<std::uint64_t>(length.QuadPart);
}

result<std::int64_t> file::modified() {
    FILETIME written{};
    if (!GetFileTime(native(handle_), nullptr, nullptr, &written)) return system_error("modified");
    return static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) |
                                     written.dwLowDateTime);
}

result<file_identity> file::identity() { return identity_of_handle(native(handle_), "identity"); }

status file::close() {
    // The value of no handle is also the process's own pseudo-handle, which
    // CloseHandle accepts without complaint.
    if (!is_open()) return system_error("close", ERROR_INVALID_HANDLE);
    HANDLE handle = native(std::exchange(handle_, no_handle));
    if (!CloseHandle(handle)) return system_error("close");
    return std::nullopt;
}

result<std::optional<std::string>> file::read_note() {
    auto stream = note_stream(native(handle_), "read note");
    if (!stream.ok()) {
        if (not_supported(stream.failure())) return std::optional<std::string>();
        return stream.failure();
    }
    HANDLE note = CreateFileW(stream.value().c_str(), GENERIC_READ, share_all, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (note == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
        return system_error("read note");
    }
    char text[note_room];
    DWORD length = 0;
    const bool read = ReadFile(note, text, sizeof text, &length, nullptr) != 0;
    const DWORD failure = GetLastError();
    CloseHandle(note);
    if (!read) return system_error("read note", failure);
    // An empty stream is no note: clearing empties it before deleting it.
    if (length == 0) return std::optional<std::string>();
    if (length == sizeof text) return std::optional<std::string>(std::string());
    return std::optional<std::string>(std::string(text, length));
}

// The note is flushed on its own, since flushing the file may leave its
// other streams behind.
status file::write_note(std::string_view text) {
    auto stream = note_stream(native(handle_), "write note");
    if (!stream.ok()) return stream.failure();
    HANDLE note = CreateFileW(stream.value().c_str(), GENERIC_WRITE, share_all, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (note == INVALID_HANDLE_VALUE) return system_error("write note");
    FILE_END_OF_FILE_INFO empty{};
    status outcome;
    if (!SetFileInformationByHandle(note, FileEndOfFileInfo, &empty, sizeof empty))
        outcome = system_error("write note");
    if (!outcome)
        outcome = write_all_to(note, std::as_bytes(std::span(text.data(), text.size())),
                               "write note", write_place::at_position);
    if (!outcome && !FlushFileBuffers(note)) outcome = system_error("write note");
    if (!CloseHandle(note) && !outcome) outcome = system_error("write note");
    return outcome;
}

// An empty note is no note. It is emptied and flushed before it is deleted,
// since a deletion stays pending while another program holds the stream
// open, and a note that came back after a crash would be taken as current.
status file::clear_note() {
    auto stream = note_stream(native(handle_), "clear note");
    if (!stream.ok()) {
        if (not_supported(stream.failure())) return std::nullopt;
        return stream.failure();
    }
    HANDLE note = CreateFileW(stream.value().c_str(), GENERIC_WRITE, share_all, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (note == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
        return system_error("clear note");
    }
    FILE_END_OF_FILE_INFO empty{};
    status outcome;
    if (!SetFileInformationByHandle(note, FileEndOfFileInfo, &empty, sizeof empty) ||
        !FlushFileBuffers(note))
        outcome = system_error("clear note");
    if (!CloseHandle(note) && !outcome) outcome = system_error("clear note");
    // Once empty the stream says nothing, so a failed deletion does no harm.
    if (!outcome) DeleteFileW(stream.value().c_str());
    return outcome;
}

result<file> open_for_reading(std::string_view name) {
    auto wide = wide_name(name, "open for reading");
    if (!wide.ok()) return wide.failure();
    auto opened =
        open_checked(wide.value(), GENERIC_READ, OPEN_EXISTING, "open for reading", false);
    if (!opened.ok()) return opened.failure();
    return file(opened.value());
}

result<file> open_for_appending(std::string_view name, bool* created) {
    auto wide = wide_name(name, "open for appending");
    if (!wide.ok()) return wide.failure();
    // Reading lets a run look at what an earlier run left; a file its user
    // may write but not read is still appended to.
    auto opened = open_or_create(wide.value(), write_access | GENERIC_READ, "open for appending",
                                 true, created);
    if (!opened.ok() && is(opened.failure(), ERROR_ACCESS_DENIED))
        opened = open_or_create(wide.value(), write_access, "open for appending", true, created);
    if (!opened.ok()) return opened.failure();
    return file(opened.value());
}

result<file> open_for_rewriting(std::string_view name) {
    auto wide = wide_name(name, "open for rewriting");
    if (!wide.ok()) return wide.failure();
    auto opened = open_or_create(wide.value(), write_access, "open for rewriting", true, nullptr);
    if (!opened.ok()) return opened.failure();
    return file(opened.value());
}

result<file_identity> identity_of(std::string_view name) {
    auto wide = wide_name(name, "identity");
    if (!wide.ok()) return wide.failure();
    HANDLE handle =
        CreateFileW(wide.value().c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return system_error("identity");
    auto identity = identity_of_handle(handle, "identity");
    CloseHandle(handle);
    return identity;
}

deletion_hold::~deletion_hold() {
    if (handle_ != -1) CloseHandle(native(handle_));
}

// The hold is a second handle of the file, opened for its deletion and
// sharing no write access: it cannot be had while another handle may write
// to the file, and while it is open no such handle can be had.
result<deletion_hold> hold_for_deletion(std::string_view name, file& opened) {
    auto wide = wide_name(name, "hold for deletion");
    if (!wide.ok()) return wide.failure();
    HANDLE handle = CreateFileW(wide.value().c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION)
            return error{"hold for deletion",
                         std::make_error_code(std::errc::device_or_resource_busy)};
        return system_error("hold for deletion");
    }
    deletion_hold hold(name, opened.handle_, stored(handle), true);
    auto held = identity_of_handle(handle, "hold for deletion");
    auto expected = opened.identity();
    if (!held.ok()) return held.failure();
    if (!expected.ok()) return expected.failure();
    if (held.value() != expected.value())
        return system_error("hold for deletion", ERROR_FILE_NOT_FOUND);
    return hold;
}

// Deleted through the held handle, so the file deleted is the one that was
// held whatever its name has become. DeleteFileW would refuse a read-only
// file, and so does this.
status deletion_hold::remove() {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(native(handle_), &information)) return system_error("remove");
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        return system_error("remove", ERROR_ACCESS_DENIED);
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(native(handle_), FileDispositionInfo, &disposition,
                                    sizeof disposition))
        return system_error("remove");
    return std::nullopt;
}

// NTFS records a new directory entry in its journal, which flushing the
// file commits.
status flush_current_directory() { return std::nullopt; }

directory_lock::~directory_lock() {
    if (handle_ == no_handle) return;
    held_mutexes* held = held_by(handle_);
    give_back(held->session_wide);
    give_back(held->machine_wide);
    delete held;
}

// Every run takes the machine's mutex before the session's, so that no two
// runs each hold one and wait for the other's.
result<directory_lock> lock_current_directory(std::string_view /*fallback_name*/) {
    auto name = lock_name();
    if (!name.ok()) return name.failure();
    HANDLE machine_wide = open_mutex(machine_namespace + name.value());
    if (machine_wide != nullptr && !take(machine_wide)) {
        error failure = system_error("lock");
        CloseHandle(machine_wide);
        return failure;
    }
    HANDLE session_wide = open_mutex(session_namespace + name.value());
    if (session_wide == nullptr || !take(session_wide)) {
        error failure = system_error("lock");
        if (session_wide != nullptr) CloseHandle(session_wide);
        give_back(machine_wide);
        return failure;
    }
    auto* held = new (std::nothrow) held_mutexes{machine_wide, session_wide};
    if (held == nullptr) {
        give_back(session_wide);
        give_back(machine_wide);
        return system_error("lock", ERROR_NOT_ENOUGH_MEMORY);
    }
    return directory_lock(reinterpret_cast<std::intptr_t>(held));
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
        return system_error("console write", ERROR_INVALID_HANDLE);
    return write_all_to(output, bytes, "console write", write_place::at_position);
}

}  // namespace platform
