// KESTA backs up and clears the QUILLMARSH log in the current directory.
//
// One run rewrites the run report, appends the log to the backup, deletes
// the log, and ends on the farewell screen. It always exits with status 0;
// what went wrong is told on the console, and a run that left its job undone
// says so once more on standard error. The usual requests for help and for
// the version are answered without a run; any other argument is named on
// standard error as not used, and the run goes on as without it.
#include "KESTA.hpp"

#include <new>
#include <string>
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
    "  -h, --help, -?, /?, /h, /H, /help   show this text and touch no file\n"
    "  -V, --version                       show the version and touch no file\n"
    "\n"
    "kesta works in the current directory and reads no other argument: one\n"
    "given is named on standard error as not used, and the run goes on as\n"
    "without it. On Windows the / spellings may be in any case.\n"
    "More in the manual: man kesta (kesta.txt beside kesta.exe on Windows).\n";

enum class request { run, usage, version };

// The switches of Windows' own, those that begin with "/", are taken there in
// any case; every other spelling only as it is.
bool same_switch(std::string_view given, std::string_view spelling) {
    if (!spelling.starts_with('/') || !platform::switches_ignore_case()) return given == spelling;
    const auto lower = [](char character) {
        return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                    : character;
    };
    if (given.size() != spelling.size()) return false;
    for (std::size_t at = 0; at < given.size(); ++at)
        if (lower(given[at]) != lower(spelling[at])) return false;
    return true;
}

// Only the first argument is looked at for a request, so that a command line
// such as "-x --help" is a run, as it always was.
request requested(int argument_count, char** arguments) {
    if (argument_count < 2) return request::run;
    const std::string_view first = arguments[1];
    for (std::string_view spelling : {"--help", "-h", "-?", "/?", "/h", "/H", "/help"})
        if (same_switch(first, spelling)) return request::usage;
    for (std::string_view spelling : {"--version", "-V"})
        if (same_switch(first, spelling)) return request::version;
    return request::run;
}

// The line that names the arguments a run did not read: the first of them,
// and how many more there were, so that the line stays one short line.
std::string unused_arguments_line(int argument_count, char** arguments) {
    const int unused = argument_count - 1;
    std::string line = unused == 1 ? "the argument " : "the arguments ";
    line += quoted_for_a_line(arguments[1]);
    if (unused > 1) line += " and " + std::to_string(unused - 1) + " more";
    line += unused == 1 ? " is" : " are";
    line += " not used; kesta works in the current directory";
    return line;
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

namespace {

// The requests for help and for the version are answered without a run.
bool answer_request(request asked) {
    constexpr auto system_lines = text_output::line_ends::system;
    switch (asked) {
        case request::usage:
            text_output::console(system_lines) << usage_text;
            return true;
        case request::version:
            text_output::console(system_lines).write({"kesta ", KESTA_VERSION, "\n"});
            return true;
        case request::run:
            break;
    }
    return false;
}

// A second run in the same directory waits here. Where the directory cannot
// be locked the run goes on: the backup has a lock of its own. A run still
// holding it after the wait is at work on these very files, so this run
// touches none of them. Memory that runs out leaves a step undone, never the
// run unfinished; the backup's own steps say so themselves.
backup::run_outcome run() {
    auto run_lock = platform::lock_current_directory(
        backup::report_name, {backup::source_log_name, backup::backup_file_name});
    const bool directory_busy = !run_lock.ok() && run_lock.failure().code == std::errc::timed_out;
    clear_sc();
    try {
        if (directory_busy) return backup::say_busy();
        backup::check_log();
        return backup::log_1();
    } catch (const std::bad_alloc&) {
        return {backup::what_happened::cut_short, {}};
    }
}

// The sd-daemon prefix that gives a line its priority in the journal.
std::string_view journal_priority(backup::severity weight) {
    if (weight == backup::severity::error) return "<3>";
    if (weight == backup::severity::warning) return "<4>";
    return weight == backup::severity::notice ? "<5>" : "";
}

// The farewell screen erases what the run said, so what the operator should
// know comes after it, where it stays visible; the exit status is 0 all the
// same. In the journal each line has the priority of its outcome, and
// arguments given in vain are a warning. A notice, such as a log that is not
// there, is written only to the journal.
void say_after_the_farewell(const backup::run_outcome& outcome, int argument_count,
                            char** arguments) {
    const bool journal = platform::standard_error_is_journal();
    const auto priority = [journal](backup::severity weight) {
        return journal ? journal_priority(weight) : std::string_view();
    };
    text_output errors = text_output::error_console(text_output::line_ends::system);
    if (argument_count > 1)
        errors.write({priority(backup::severity::warning),
                      "kesta: ", unused_arguments_line(argument_count, arguments), "\n"});
    const backup::severity weight = outcome.weight();
    if (outcome.notice.empty() || weight == backup::severity::none ||
        (weight == backup::severity::notice && !journal))
        return;
    errors.write({priority(weight), "kesta: ", outcome.notice, "\n"});
}

}  // namespace

int main(int argument_count, char** arguments) {
    platform::prepare_process();
    if (answer_request(requested(argument_count, arguments))) return 0;
    const backup::run_outcome outcome = run();
    clear_sc();
    show_farewell();
    say_after_the_farewell(outcome, argument_count, arguments);
    return 0;
}
