// What the Windows files of the platform layer share: a failure from
// GetLastError, the one owner of a handle, names in the system's wide
// characters, and the few steps on an open file that more than one concern
// takes.
//
// Only the Windows files of the platform layer include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/owned_resource.hpp"
#include "platform/results.hpp"

namespace platform::windows {

// Opened so, a file meets other programs as on POSIX.
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline error system_error(DWORD number = GetLastError()) {
    return {std::error_code(static_cast<int>(number), std::system_category())};
}

// The handle travels through the header as an integer, which it is.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
inline HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

inline std::intptr_t stored(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// A handle: a file that failed to open gives INVALID_HANDLE_VALUE and a
// mutex gives null; neither is closed.
struct handle_traits {
    using value_type = HANDLE;
    static HANDLE none() { return INVALID_HANDLE_VALUE; }
    static bool valid(HANDLE handle) { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
    static bool close(HANDLE handle) { return CloseHandle(handle) != 0; }
};

using scoped_handle = owned_resource<handle_traits>;

// Names come as UTF-8, which covers the ASCII names the program uses.
[[nodiscard]] result<std::wstring> wide_name(std::string_view name);

// One write at the handle's own position, for the console and the note.
[[nodiscard]] result<std::size_t> write_here_once(std::intptr_t handle,
                                                  std::span<const std::byte> bytes);

// Checks that an opened handle is a regular file, not a link (and, for
// writing, not read-only). Closes it on refusal.
[[nodiscard]] result<std::intptr_t> accept_opened(scoped_handle handle, bool for_writing);

[[nodiscard]] file_identity identity_from(const BY_HANDLE_FILE_INFORMATION& information);
[[nodiscard]] result<file_identity> identity_of_handle(HANDLE handle);

}  // namespace platform::windows
