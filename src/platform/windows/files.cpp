// The Windows file primitives: opening a regular file without following a
// link, the single reads and writes, the flushes, and what a failure says.
//
// Windows already keeps read-only files the DOS way, but where its own check
// is bypassed (Wine run by root opens them for writing) the rule would go, so
// the attribute is checked here as well. Files are shared for reading,
// writing and deletion, so that other programs meet them as on POSIX.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/primitives.hpp"
#include "platform/windows/system.hpp"

namespace platform {
namespace windows {
namespace {

// ReadFile and WriteFile count in DWORDs; larger buffers go in pieces.
constexpr std::size_t largest_transfer = std::size_t{1} << 30;

result<std::size_t> write_through(HANDLE handle, std::span<const std::byte> bytes,
                                  OVERLAPPED* place) {
    const DWORD wanted = static_cast<DWORD>(std::min(bytes.size(), largest_transfer));
    DWORD count = 0;
    if (!WriteFile(handle, bytes.data(), wanted, &count, place)) return system_error();
    return std::size_t{count};
}

}  // namespace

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

result<std::size_t> write_here_once(std::intptr_t handle, std::span<const std::byte> bytes) {
    return write_through(native(handle), bytes, nullptr);
}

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

}  // namespace windows

using namespace windows;

namespace {

constexpr DWORD write_access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;

bool is(const error& failure, DWORD number) {
    return failure.code == std::error_code(static_cast<int>(number), std::system_category());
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

error missing_file() { return system_error(ERROR_FILE_NOT_FOUND); }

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

// NTFS records a new directory entry in its journal, which flushing the
// file commits.
status flush_current_directory() { return std::nullopt; }

}  // namespace platform
