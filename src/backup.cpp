// The two steps of a run's work: check_log empties the run report and
// writes its header, and log_1 opens the run's files, backs up the log
// (back_up) and tells the operator how it went.
#include "backup.hpp"

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <string>
#include <system_error>

#include "KESTA.hpp"
#include "backup_protocol.hpp"
#include "copy_note.hpp"
#include "copy_progress.hpp"
#include "identity_checks.hpp"
#include "report.hpp"
#include "text_output.hpp"

namespace backup {
namespace {

// The reason given for a file that is one of the run's other files under
// another name.
platform::error in_another_role() { return {std::make_error_code(std::errc::file_exists)}; }

// Closes the backup and deletes it if it is empty. It is opened again for
// reading to be held, since a handle open for writing would keep even this
// run from holding it; the file held must be the one that was opened.
void close_and_remove_if_empty(platform::file& out_fp1) {
    auto described = out_fp1.describe();
    (void)out_fp1.close();
    if (!described.ok() || described.value().size != 0) return;
    auto reopened = platform::open_for_reading(backup_file_name);
    if (!reopened.ok()) return;
    auto found = reopened.value().describe();
    if (!found.ok() || found.value().identity != described.value().identity) return;
    auto hold = platform::hold_for_deletion(backup_file_name, reopened.value());
    if (!hold.ok()) return;
    auto still = reopened.value().describe();
    if (still.ok() && still.value().size == 0) (void)hold.value().remove();
}

// The run's three files, each opened once, in this order.
struct run_files {
    platform::result<platform::file> out_fp1;
    platform::result<platform::file> in_fp1;
    text_output log_out;
    // False where a log an earlier run set aside stays, its note with it.
    bool set_aside_log_taken_in = true;
};

// Runs that share the backup, through this directory or another, take turns
// from its lock on, so the log is opened only once this run has its turn; a
// run that cannot wait for its turn leaves the backup alone. A log that a
// killed run left set aside is taken in first, so that its text comes
// before the new log's. A new backup is
// its owner's alone until it has the log's access. The report is written
// only where it is none of the other files under a second name.
run_files open_run_files() {
    auto out_fp1 = platform::open_for_appending(backup_file_name, platform::new_file::owner_only);
    bool set_aside_log_taken_in = true;
    if (out_fp1.ok()) {
        if (auto waited = out_fp1.value().wait_for_lock(); platform::failed(waited))
            out_fp1 = *waited;
        else
            set_aside_log_taken_in = take_in_set_aside_log(out_fp1.value());
    }
    auto in_fp1 = platform::open_for_reading(source_log_name);
    auto report_file = platform::open_for_appending(report_name);
    if (report_file.ok() && ((in_fp1.ok() && same_file(report_file.value(), in_fp1.value())) ||
                             (out_fp1.ok() && same_file(report_file.value(), out_fp1.value())) ||
                             is_one_of(report_file.value(), {note_file_name})))
        report_file = in_another_role();
    return {std::move(out_fp1), std::move(in_fp1), text_output::on_file(std::move(report_file)),
            set_aside_log_taken_in};
}

std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (std::string_view piece : pieces) text += piece;
    return text;
}

// Tells what the run left undone: on the console after lead, its first line
// there and each later one indented. Returns all of them on one line, the
// words of the notice that follows the farewell.
std::string say_undone(text_output& console, std::string_view lead,
                       std::initializer_list<std::string_view> lines) {
    std::string notice;
    for (std::string_view line : lines) {
        const bool first = notice.empty();
        console.write({first ? lead : "\t\t", line, "\n"});
        if (!first) notice += ' ';
        notice += line;
    }
    return notice;
}

run_outcome say_copy_failed(text_output& console, backup_outcome outcome) {
    const bool reading = outcome == backup_outcome::read_failed;
    const std::string headline = joined({reading ? "*** Error reading " : "*** Error writing ", " ",
                                         reading ? source_log_name : backup_file_name, " ***"});
    const std::string kept = joined({source_log_name, " ", "has been kept"});
    return {what_happened::copy_failed, say_undone(console, "\t\n\n", {headline, kept})};
}

// The console's account of a backup that was made, once the files are
// closed: the copy, then on a cleared screen whether the log went.
run_outcome say_backed_up(text_output& console, text_output& log_out, backup_outcome outcome) {
    console << "\n\n";
    console.write({"\t\t", "Processing QUILLMARSH logs...........", "\n"});
    console.write({"\t\t", source_log_name, " ", "Backed up to: ", " ", backup_file_name, "\n"});
    log_out.close();
    clear_sc();
    if (outcome != backup_outcome::deleted)
        return {what_happened::log_kept, say_undone(console, "\t\n", {"Could not remove QM.LOG"})};
    console.write({"\n\n\n\n\n\n\n\n", "\t\tQM.LOG has now been deleted....\n"});
    return {what_happened::backed_up, {}};
}

void say_not_available(text_output& console) {
    console.write({"\n\n", "\t\t", source_log_name, " ", "is not available\n"});
}

// Why a log that is there cannot be used, in the operator's words; empty
// where it is not there at all. What the name is comes first, since a
// directory or a link is refused by the open for reasons of its own.
std::string why_unusable(const platform::error& failure) {
    if (platform::kind_of_failure(failure) == platform::failure_kind::missing) return {};
    auto kind = platform::kind_of(source_log_name);
    if (kind.ok()) {
        switch (kind.value()) {
            case platform::name_kind::regular_file:
                break;
            case platform::name_kind::directory:
                return "it is a directory";
            case platform::name_kind::link:
                return "it is a symbolic link";
            case platform::name_kind::fifo:
                return "it is a FIFO";
            case platform::name_kind::device:
                return "it is a device";
            case platform::name_kind::other:
                return "it is not a regular file";
        }
    } else if (platform::kind_of_failure(kind.failure()) == platform::failure_kind::missing) {
        return {};
    }
    switch (platform::kind_of_failure(failure)) {
        case platform::failure_kind::denied:
            return "permission denied";
        case platform::failure_kind::in_use:
            return "another program has it open";
        case platform::failure_kind::missing:
        case platform::failure_kind::other:
            break;
    }
    // The system's own words, made to fit into the line.
    std::string reason = failure.code.message();
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n' ||
                               reason.back() == '\r' || reason.back() == ' '))
        reason.pop_back();
    if (reason.empty()) reason = "error " + std::to_string(failure.code.value());
    if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && reason[1] >= 'a' &&
        reason[1] <= 'z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return reason;
}

// The log an earlier run set aside is still held by a program, or could not
// be taken in: its note must stay, so the log waits for a later run too.
run_outcome say_set_aside_log_kept(text_output& console) {
    const std::string kept = joined({source_log_name, " ", "has been kept"});
    return {what_happened::copy_failed,
            say_undone(console, "\t\n\n",
                       {joined({"*** ", set_aside_log_name, " could not be taken in ***"}), kept})};
}

run_outcome say_cannot_open_backup(text_output& console) {
    return {what_happened::backup_not_opened,
            say_undone(console, "\t\n\n",
                       {joined({"*** Error opening ", " ", backup_file_name, " ***"})})};
}

// The directory a run found no log in, for a unit pointed at the wrong
// place; where its name cannot be had, the notice still says that the log
// is missing.
std::string missing_log_notice() {
    std::string directory = "the current directory";
    try {
        std::error_code failure;
        const std::filesystem::path current = std::filesystem::current_path(failure);
        if (!failure) directory = quoted_for_a_line(current.string());
    } catch (const std::exception&) {
    }
    return joined({source_log_name, " is not in ", directory});
}

// What a log that could not be opened comes to. The console says only that
// the log is not available; a log that is there but cannot be used is named,
// with the reason, after the farewell, where an operator sees it.
run_outcome not_available(const platform::error& failure) {
    if (const std::string reason = why_unusable(failure); !reason.empty())
        return {what_happened::log_unusable,
                joined({source_log_name, " cannot be used: ", reason})};
    return {what_happened::no_log, missing_log_notice()};
}

// The backup of an opened log onto the opened backup, with its files
// closed afterwards. A backup that cannot be given the log's access is only
// narrower than intended, and the copy goes ahead. A long copy shows its
// progress on a terminal's standard error; the line goes before the
// console's account of the copy. Memory that runs out before anything is
// written leaves all as it was. Once the copy is on disk and noted as whole,
// a failed close loses nothing; the next run finds the note if it could not
// be cleared.
backup_outcome back_up_with_progress(platform::file& in_fp1, platform::file& out_fp1,
                                     text_output& log_out) {
    if (out_fp1.created()) (void)out_fp1.take_access_of(in_fp1);
    auto described = in_fp1.describe();
    copy_progress progress(described.ok() ? described.value().size : 0);
    backup_outcome outcome = backup_outcome::write_failed;
    try {
        outcome = back_up(in_fp1, out_fp1, log_out, &progress);
    } catch (const std::bad_alloc&) {
    }
    progress.clear();
    (void)out_fp1.close();
    (void)in_fp1.close();
    return outcome;
}

}  // namespace

void check_log() {
    // The report is emptied only once it is known to be neither the log, the
    // backup nor the note file under a second name.
    auto opened = platform::open_for_rewriting(report_name);
    if (opened.ok() &&
        (is_one_of(opened.value(), {source_log_name, backup_file_name, note_file_name}) ||
         platform::failed(opened.value().truncate(0))))
        opened = in_another_role();
    text_output check_log = text_output::on_file(std::move(opened));
    for (const std::string& row : header_rows()) check_log << row << "\n";
    check_log.close();
}

run_outcome log_1() {
    run_files files = open_run_files();
    text_output console = text_output::console();
    if (!files.set_aside_log_taken_in) return say_set_aside_log_kept(console);
    if (!files.in_fp1.ok()) {
        say_not_available(console);
        run_outcome outcome = not_available(files.in_fp1.failure());
        // A note left over names a log that is gone; a log that is there
        // but cannot be opened now (another program holds it sharing
        // nothing) keeps its note for a later run.
        if (files.out_fp1.ok() &&
            platform::kind_of_failure(files.in_fp1.failure()) == platform::failure_kind::missing)
            copy_note(files.out_fp1.value()).clear_left_over();
        if (files.out_fp1.ok()) close_and_remove_if_empty(files.out_fp1.value());
        files.log_out.close();
        return outcome;
    }
    platform::file& in_fp1 = files.in_fp1.value();
    if (!files.out_fp1.ok() || same_file(in_fp1, files.out_fp1.value()))
        return say_cannot_open_backup(console);
    const backup_outcome outcome =
        back_up_with_progress(in_fp1, files.out_fp1.value(), files.log_out);
    if (outcome == backup_outcome::read_failed || outcome == backup_outcome::write_failed)
        return say_copy_failed(console, outcome);
    return say_backed_up(console, files.log_out, outcome);
}

run_outcome say_busy() {
    text_output console = text_output::console();
    return say_cannot_open_backup(console);
}

}  // namespace backup
