// The note a file keeps with itself on Windows: a named stream of the file,
// written and flushed on its own.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/notes.hpp"
#include "platform/primitives.hpp"
#include "platform/windows/system.hpp"

namespace platform {
using namespace windows;
namespace {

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

bool not_supported(const error& failure) { return failure.code == std::errc::not_supported; }

}  // namespace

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

}  // namespace platform
