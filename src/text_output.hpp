// An output stream of DOS text: on the console (standard output or standard
// error) or on a file.
//
// A stream whose file failed to open, or that met a failed write, is in the
// fail state, and later writes to it are dropped.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/results.hpp"

class text_output {
public:
    // How a stream ends its lines: the DOS way (CR LF) for everything a run
    // shows, or the system's own way for what scripts read (the answers to
    // --help and --version and the lines on standard error): LF on POSIX,
    // CR LF on Windows.
    enum class line_ends { dos, system };

    // Standard output, and standard error for what must stay visible after
    // the screen is cleared.
    static text_output console(line_ends ends = line_ends::dos);
    static text_output error_console(line_ends ends = line_ends::dos);
    // A stream on a file opened for writing; one that failed to open is a
    // stream in the fail state.
    static text_output on_file(platform::result<platform::file> opened);

    text_output& operator<<(std::string_view piece);
    // Writes a message given as its pieces, in order.
    void write(std::initializer_list<std::string_view> pieces);

    // Moves what was written to a file to stable storage; a failure puts the
    // stream in the fail state. Does nothing on the console.
    void flush_to_disk();

    // Closes the file; later writes are dropped.
    void close();

private:
    enum class target { console, error_console, file };
    text_output(target kind, line_ends ends);
    text_output(target kind, platform::result<platform::file> opened);

    target target_;
    line_ends ends_ = line_ends::dos;
    // Present while a file stream is open.
    std::optional<platform::file> file_;
    bool failed_ = false;
};

// A name or an argument as a line on standard error shows it: in single
// quotes, with every byte outside printable ASCII, the quote and the
// backslash escaped, so that no name can put a line break or a terminal's
// control sequence into the line.
std::string quoted_for_a_line(std::string_view text);
