// KESTA backs up and clears the QUILLMARSH log in the current directory.
//
// One run rewrites the run report, appends the log to the backup, deletes
// the log, and ends on the farewell screen. It always exits with status 0;
// what went wrong is told on the console, and a run that left its job undone
// says so once more on standard error. The usual requests for help and for
// the version are answered without a run; any other argument is not read.
#include "KESTA.hpp"

#include <new>
#include <string_view>
#include <system_error>

#include "backup.hpp"
#include "platform.hpp"
#include "text_output.hpp"

namespace {

constexpr std::string_view usage_text =
    "Usage: kesta\n"
    "\n"
    "Run in the directory that holds the QUILLMARSH log, kesta appends the\n"
    "log's text to the end of its backup, rewrites the run report with a row\n"
    "for the backup, and deletes the log once its copy is on disk.\n"
    "\n"
    "  QM.LOG        the log\n"
    "  QM1_LOG.001   the backup, which grows from run to run\n"
    "  QM1_LOG.LOG   the run report, rewritten by every run\n"
    "\n"
    "  -h, --help, /?   show this text and touch no file\n"
    "  --version        show the version and touch no file\n"
    "\n"
    "Any other argument is ignored. More in the manual: man kesta\n"
    "(kesta.txt beside kesta.exe on Windows).\n";

enum class request { run, usage, version };

// Only the first argument is looked at, and only for these requests, so
// that every other command line still makes a run as before.
request requested(int argument_count, char** arguments) {
    if (argument_count < 2) return request::run;
    const std::string_view first = arguments[1];
    if (first == "--help" || first == "-h" || first == "/?") return request::usage;
    if (first == "--version") return request::version;
    return request::run;
}

void show_farewell() {
    text_output console = text_output::console();
    console << "\n\n\n\n\n\n\n";
    console.write({"\t\t", "Thanks for using KESTA V.100 log backup \n\n"});
    console.write({"\t\t", "QM.LOG is kept in QM1_LOG.001, run by run", "\n\n"});
    console.write({"\t\t", "The latest backup is listed in QM1_LOG.LOG", "\n\n"});
    console.write({"\t\t", "Goodbye", "\n\n"});
}

}  // namespace

void clear_sc() { text_output::console() << "\x1B[2J"; }

int main(int argument_count, char** arguments) {
    platform::prepare_process();
    switch (requested(argument_count, arguments)) {
        case request::usage:
            text_output::console() << usage_text;
            return 0;
        case request::version:
            text_output::console().write({"kesta ", KESTA_VERSION, "\n"});
            return 0;
        case request::run:
            break;
    }
    // A second run in the same directory waits here. Where the directory
    // cannot be locked the run goes on: the backup has a lock of its own.
    // A run still holding it after the wait is at work on these very files,
    // so this run touches none of them.
    auto run_lock = platform::lock_current_directory(
        backup::report_name, {backup::source_log_name, backup::backup_file_name});
    const bool directory_busy = !run_lock.ok() && run_lock.failure().code == std::errc::timed_out;
    clear_sc();
    // Memory that runs out leaves a step undone, never the run unfinished;
    // the backup's own steps say so themselves.
    try {
        if (directory_busy) {
            backup::say_busy();
        } else {
            backup::check_log();
            backup::log_1();
        }
    } catch (const std::bad_alloc&) {
    }
    clear_sc();
    show_farewell();
    // The farewell screen erases what the run said. A run that did not do its
    // job says so once more where it stays visible; the exit status is 0
    // all the same.
    if (const std::string_view notice = backup::failure_notice(); !notice.empty())
        text_output::error_console().write({"kesta: ", notice, "\n"});
    return 0;
}
