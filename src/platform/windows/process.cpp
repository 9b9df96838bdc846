// The process on Windows: the standard handles and console mode it is made
// safe with, the clock, the console, and whether standard error is a
// console.
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/primitives.hpp"
#include "platform/process.hpp"
#include "platform/windows/system.hpp"

namespace platform {
using namespace windows;
namespace {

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

}  // namespace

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
