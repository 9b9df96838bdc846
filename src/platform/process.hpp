// The process and its surroundings: making the process safe to run, the
// clock, the console and what standard error leads to.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/results.hpp"

namespace platform {

// The local date and time of day, read in one go.
struct date_time {
    int year;    // e.g. 1994
    int month;   // 1 to 12
    int day;     // 1 to 31
    int hour;    // 0 to 23
    int minute;  // 0 to 59
    int second;  // 0 to 60
};

[[nodiscard]] date_time local_time();

// Makes the process safe to run: the standard streams present (so no file
// opened later takes their place), and neither a console reader that has gone
// nor a file size limit able to end the run (a write then fails instead).
void prepare_process();

enum class console_stream { output, error };

// Writes raw bytes to standard output or standard error.
[[nodiscard]] status console_write(console_stream stream, std::span<const std::byte> bytes);

// The line end of the system's own text, which scripts and other programs
// read: LF on POSIX, CR LF on Windows.
[[nodiscard]] std::string_view system_line_end();

// Whether standard error is the systemd journal's stream: systemd names that
// stream's device and inode in JOURNAL_STREAM, and standard error is that
// very file. Never on Windows.
[[nodiscard]] bool standard_error_is_journal();

// Whether standard error is a terminal (a console on Windows), where a line
// redrawn in place can be shown.
[[nodiscard]] bool standard_error_is_terminal();

// Whether the system's programs take their switches in any case (Windows:
// /HELP is /help) or only as spelled (POSIX).
[[nodiscard]] bool switches_ignore_case();

}  // namespace platform
