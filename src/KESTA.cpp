// KESTA backs up and clears the QUILLMARSH log in the current directory.
//
// One run rewrites the run report, appends the log to the backup, deletes
// the log, and ends on the farewell screen. It reads no arguments and always
// exits with status 0; what went wrong is told on the console, and a run
// that left its job undone says so once more on standard error.
#include "KESTA.hpp"

#include "backup.hpp"
#include "platform.hpp"
#include "text_output.hpp"

void clear_sc() { text_output::console() << "\x1B[2J"; }

static void show_farewell() {
    text_output console = text_output::console();
    console << "\n\n\n\n\n\n\n";
    console.write({"\t\t", "Thanks for using KESTA V.100 log backup \n\n"});
    console.write({"\t\t", "QM.LOG is kept in QM1_LOG.001, run by run", "\n\n"});
    console.write({"\t\t", "The latest backup is listed in QM1_LOG.LOG", "\n\n"});
    console.write({"\t\t", "Goodbye", "\n\n"});
}

int main() {
    platform::prepare_process();
    // A second run in the same directory waits here; if the directory cannot
    // be locked the run goes on as before.
    auto run_lock = platform::lock_current_directory(backup::report_name);
    clear_sc();
    backup::check_log();
    backup::log_1();
    clear_sc();
    show_farewell();
    // The farewell screen erases what the run said. A run that did not do its
    // job says so once more where it stays visible; the exit status is 0
    // all the same.
    if (const std::string_view notice = backup::failure_notice(); !notice.empty())
        text_output::error_console().write({"kesta: ", notice, "\n"});
    return 0;
}
