// The bytes a run must leave, written out independently of the program.
#pragma once

#include <string>

namespace expected {

// What the backup held before the run, which the run must leave in place
// ahead of its copy, and a log of two LF lines to copy.
inline const std::string earlier_backup = "earlier\r\n";
inline const std::string two_line_log = "first line\nsecond line\n";

inline std::string line_ends(int count) {
    std::string ends;
    for (int index = 0; index < count; ++index) ends += "\r\n";
    return ends;
}

inline const std::string clear = "\x1B[2J";

// The line end of what scripts read (the answers to --help and --version,
// the lines on standard error): the system's own, LF, or CR LF from a
// Windows kesta.
inline std::string system_line_end(bool windows_program) { return windows_program ? "\r\n" : "\n"; }

// The whole answer to a request for help, with the given line end.
inline std::string usage(const std::string& end) {
    const char* const lines[] = {
        "Usage: kesta",
        "",
        "Run in the directory that holds the QUILLMARSH log, kesta appends the",
        "log's text to the end of its backup, rewrites the run report with a row",
        "for the backup, and deletes the log once its copy is on disk.",
        "",
        "  QM.LOG        the log",
        "  QM1_LOG.001   the backup, which grows from run to run",
        "  QM1_LOG.LOG   the run report, rewritten by every run",
        "",
        "  -h, --help, -?, /?, /h, /H, /help   show this text and touch no file",
        "  -V, --version                       show the version and touch no file",
        "",
        "kesta works in the current directory and reads no other argument: one",
        "given is named on standard error as not used, and the run goes on as",
        "without it. On Windows the / spellings may be in any case.",
        "More in the manual: man kesta (kesta.txt beside kesta.exe on Windows).",
    };
    std::string text;
    for (const char* line : lines) text += line + end;
    return text;
}

inline const std::string backed_up =
    "\r\n\r\n"
    "\t\tProcessing QUILLMARSH logs...........\r\n"
    "\t\tQM.LOG Backed up to:  QM1_LOG.001\r\n";

inline const std::string deleted = clear + line_ends(8) + "\t\tQM.LOG has now been deleted....\r\n";
inline const std::string not_removed = clear + "\t\r\nCould not remove QM.LOG\r\n";
inline const std::string not_available = "\r\n\r\n\t\tQM.LOG is not available\r\n";
inline const std::string error_opening = "\t\r\n\r\n*** Error opening  QM1_LOG.001 ***\r\n";
inline const std::string kept = "\t\tQM.LOG has been kept\r\n";
inline const std::string error_reading = "\t\r\n\r\n*** Error reading  QM.LOG ***\r\n" + kept;
inline const std::string error_writing = "\t\r\n\r\n*** Error writing  QM1_LOG.001 ***\r\n" + kept;

inline const std::string farewell = line_ends(7) +
                                    "\t\tThanks for using KESTA V.100 log backup \r\n\r\n"
                                    "\t\tQM.LOG is kept in QM1_LOG.001, run by run\r\n\r\n"
                                    "\t\tThe latest backup is listed in QM1_LOG.LOG\r\n\r\n"
                                    "\t\tGoodbye\r\n\r\n";

// The whole console output of a run whose backup step said middle.
inline std::string console(const std::string& middle) { return clear + middle + clear + farewell; }

// What a run that backs the log up and deletes it says between the screens.
inline const std::string backed_up_and_deleted = backed_up + deleted;

inline const std::string successful_run = console(backed_up_and_deleted);

// The whole console output of a run that backs the log up but cannot delete
// it, and so keeps it.
inline const std::string kept_console = console(backed_up + not_removed);

// The run report's header box, 7 rows of 78 code page 437 characters.
inline std::string header() {
    const std::string rule(76, '\xC4');
    const std::string rows[] = {
        "\xDA" + rule + "\xBF",
        "\xB3       QUILLMARSH LOG BACKUP PROGRAM                                        \xB3",
        "\xC3" + rule + "\xB4",
        "\xB3       Each run appends QM.LOG to QM1_LOG.001 and records it below          \xB3",
        "\xC3" + rule + "\xB4",
        "\xB3    LOG NAME         TIME             DATE                 NEW LOG NAME     \xB3",
        "\xC0" + rule + "\xD9",
    };
    std::string text;
    for (const std::string& row : rows) text += row + "\r\n";
    return text;
}

// The report row of a backup at the given time and date.
inline std::string row(const std::string& time, const std::string& date) {
    return "     QM.LOG           " + time + "\t       " + date + "\t            QM1_LOG.001\r\n";
}

}  // namespace expected
