// What a run promises when it is killed, when the disk fails at any step,
// when runs overlap, when the log grows during the copy and when the files
// are odd: no text of the log is lost and no half copy stays in the backup.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;
const std::string earlier_backup = "earlier runs\r\n";

// Several copy buffers long, with bare LFs so the copy changes the text.
std::string multi_buffer_log() {
    std::string log;
    for (int line = 0; log.size() < 700'000; ++line)
        log += "entry " + std::to_string(line) + (line % 3 == 0 ? "\n" : "\r\n");
    return log;
}

// How often each system call occurs in one traced run, counted per name.
std::map<std::string, int> calls_of(const std::string& trace) {
    std::map<std::string, int> counts;
    const std::regex call(R"(^\d+\s+([a-z0-9_]+)\()");
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, call)) ++counts[match[1]];
    }
    return counts;
}

// How often call occurs in one traced run before the last call named last.
int calls_before_last(const std::string& trace, const std::string& call, const std::string& last) {
    const std::regex pattern(R"(^\d+\s+([a-z0-9_]+)\()");
    std::vector<std::string> names;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, pattern)) names.push_back(match[1]);
    }
    const auto end = std::find(names.rbegin(), names.rend(), last).base();
    if (end == names.begin()) return 0;
    return static_cast<int>(std::count(names.begin(), end, call));
}

// Traced with the same address layout every time: a sanitized build reads
// its own memory map before main, in as many reads as the randomized layout
// needs, and the kill sweep must find the same calls in every run.
std::string traced_in_fixed_layout(const scratch& directory, const std::string& options) {
    return "setarch -R " + directory.traced(options);
}

// A log as long as the other, whose text a Ctrl-Z ends well before its end:
// the copy stops in the third read buffer, and what follows the Ctrl-Z is
// never text.
std::string ctrl_z_ended_log() {
    std::string log = multi_buffer_log().substr(0, 600'000);
    log += '\x1A';
    while (log.size() < 800'000) log += "after the end of the text\n";
    return log;
}

// Where a sweep's directories are: the scratch disk, or a ramfs mounted on
// each of them, which keeps no user extended attributes, so that the note
// goes into the note file.
enum class sweep_disk { scratch_disk, ramfs };

// Puts a scratch directory on the given disk; false where it cannot be.
bool put_on(const scratch& directory, sweep_disk disk) {
    return disk == sweep_disk::scratch_disk || directory.mount_ramfs();
}

// On a ramfs, which grants no lease, a run that deletes the log first looks
// through every process's open files, in thousands of calls that change no
// file and vary in number from run to run. There the runs are made where
// every process can be examined, and the sweep kills only at the calls on
// the run's own files and their directory, the only calls after which the
// files can be found in another state.
std::string sweep_prefix(const scratch& directory, sweep_disk disk) {
    return disk == sweep_disk::ramfs ? directory.with_every_process_examinable() : "";
}

std::string sweep_options(const scratch& directory, sweep_disk disk, const std::string& options) {
    if (disk != sweep_disk::ramfs) return options;
    std::string only_own_files = "-P . -P " + quoted(directory.work().string());
    for (const std::string& name : {source_log, backup_file, report, note_file})
        only_own_files += " -P " + name + " -P " + quoted(directory.path(name).string());
    return only_own_files + " " + options;
}

// SIGKILL on entry of every system call of a run, one at a time. Afterwards
// the log is still there or wholly at the end of the backup; a clean run
// then leaves the backup as the earlier text followed by exactly one whole
// copy, wherever the kill fell, and nothing beside the backup and the report.
struct sweep_case {
    const char* what;
    std::string (*make_log)();
};

std::ostream& operator<<(std::ostream& out, const sweep_case& the_case) {
    return out << the_case.what;
}

void sweep_kills(sweep_disk disk, const sweep_case& each) {
    const std::vector<std::string> left_behind{backup_file, report};
    const std::string log = each.make_log();
    const std::string copy = model_copy(log);

    scratch reference;
    if (!put_on(reference, disk)) GTEST_SKIP() << "cannot mount a ramfs here (needs root)";
    reference.write(source_log, log);
    reference.write(backup_file, earlier_backup);
    const auto clean =
        reference.run(sweep_prefix(reference, disk) + " " +
                      traced_in_fixed_layout(reference, sweep_options(reference, disk, "")));
    ASSERT_EQ(clean.console, expected::successful_run) << each.what;
    ASSERT_EQ(reference.names(), left_behind) << each.what;
    const auto calls = calls_of(clean.trace);
    ASSERT_GT(calls.count("fsync"), 0u) << clean.trace;
    if (disk == sweep_disk::ramfs) {
        ASSERT_NE(clean.trace.find("\"QM1_LOG.NTE\", O_WRONLY|O_CREAT"), std::string::npos)
            << "no note file was made\n"
            << clean.trace;
    }

    int crash_points = 0;
    int duplicated = 0;
    int with_note_file = 0;
    std::string duplicated_at;
    for (const auto& [name, count] : calls) {
        // strace starts the program itself; its execve cannot be stopped.
        if (name == "execve") continue;
        for (int occurrence = 1; occurrence <= count; ++occurrence) {
            const std::string point =
                std::string(each.what) + ": " + name + " #" + std::to_string(occurrence);
            SCOPED_TRACE(point);
            scratch directory;
            ASSERT_TRUE(put_on(directory, disk)) << point;
            directory.write(source_log, log);
            directory.write(backup_file, earlier_backup);
            const auto killed = directory.run(
                sweep_prefix(directory, disk) + " " +
                traced_in_fixed_layout(directory,
                                       sweep_options(directory, disk,
                                                     "-e inject=" + name + ":signal=KILL:when=" +
                                                         std::to_string(occurrence))));
            ASSERT_NE(killed.trace.find("killed by SIGKILL"), std::string::npos)
                << point << ": the run was not killed\n"
                << killed.trace;
            ++crash_points;
            if (directory.read(note_file)) ++with_note_file;

            const auto log_after_kill = directory.read(source_log);
            const auto backup_after_kill = directory.read(backup_file);
            // Compared whole, not shown: either text is several buffers long.
            if (log_after_kill) {
                EXPECT_TRUE(*log_after_kill == log) << point << ": the log changed";
            } else {
                EXPECT_TRUE(backup_after_kill == earlier_backup + copy)
                    << point << ": the log is gone, but not wholly at the end of the backup";
            }

            const auto recovery = directory.run(sweep_prefix(directory, disk));
            EXPECT_EQ(recovery.exit_status, 0) << point;
            EXPECT_FALSE(directory.read(source_log).has_value()) << point << ": the log stays";
            const auto backup = directory.read(backup_file);
            ASSERT_TRUE(backup) << point;
            if (*backup == earlier_backup + copy + copy) {
                ++duplicated;
                duplicated_at += " " + point;
            }
            EXPECT_TRUE(*backup == earlier_backup + copy)
                << point << ": backup of " << backup->size()
                << " bytes is not the earlier text followed by exactly one copy";
            EXPECT_EQ(directory.names(), left_behind) << point;
        }
    }
    std::cout << each.what << ": crash points: " << crash_points << ", duplicated copy after "
              << duplicated << ":" << duplicated_at << ", note file left by the kill after "
              << with_note_file << "\n";
    if (disk == sweep_disk::ramfs) {
        EXPECT_GT(with_note_file, 0) << each.what;
    }
}

class killed_runs : public testing::TestWithParam<sweep_case> {};

TEST_P(killed_runs, leave_the_log_whole_in_one_place) {
    SKIP_UNDER_WINE(
        "under Wine strace would count and kill Wine's own system calls; "
        "killed_runs.under_wine_leave_the_log_whole_in_one_place kills kesta.exe "
        "by time instead");
    sweep_kills(sweep_disk::scratch_disk, GetParam());
}

// On a ramfs the note is kept in the note file beside the backup.
TEST_P(killed_runs, leave_the_log_whole_in_one_place_without_extended_attributes) {
    SKIP_UNDER_WINE("under Wine strace would count and kill Wine's own system calls");
    sweep_kills(sweep_disk::ramfs, GetParam());
}

INSTANTIATE_TEST_SUITE_P(logs, killed_runs,
                         testing::Values(sweep_case{"a log several buffers long", multi_buffer_log},
                                         sweep_case{
                                             "a log whose text a Ctrl-Z ends well before its end",
                                             ctrl_z_ended_log}),
                         named_by_what());

// Starts kesta in directory and sends it SIGKILL as soon as killed_now says
// so; gives the wait status, which shows whether the kill came before the
// run's end.
int run_killed_when(const scratch& directory, const std::function<bool()>& killed_now) {
    const std::string command = "exec " + run_support::kesta_command() + " >/dev/null </dev/null";
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(directory.work().c_str()) == 0)
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child) return status;
        if (killed_now()) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return status;
        }
    }
}

// Under Wine, whose drives keep no named streams, kesta.exe keeps its note in
// the note file. It is killed as the note file appears, as the backup grows
// past several points of a large copy and once the copy is whole; after the
// next clean run the backup holds the earlier text and exactly one copy, and
// nothing is left beside the backup and the report.
TEST(killed_runs, under_wine_leave_the_log_whole_in_one_place) {
    if (!run_support::under_wine())
        GTEST_SKIP() << "kills kesta.exe under Wine; a native kesta is killed at each of its "
                        "system calls instead";
    const std::string log = run_support::concurrent_log();
    const std::string copy = model_copy(log);
    const std::vector<std::string> left_behind{backup_file, report};
    int killed_mid_copy = 0;
    int with_note_file = 0;
    for (const int percent : {-1, 0, 20, 40, 60, 80, 100}) {
        const std::string point = percent < 0 ? "as the note file appears"
                                              : "at " + std::to_string(percent) + "% of the copy";
        SCOPED_TRACE(point);
        scratch directory;
        directory.write(source_log, log);
        directory.write(backup_file, earlier_backup);
        const std::uint64_t reached =
            earlier_backup.size() + std::max<std::uint64_t>(1, copy.size() * percent / 100);
        const auto backup_path = directory.path(backup_file);
        const auto note_path = directory.path(note_file);
        const int status = run_killed_when(directory, [&]() {
            std::error_code missing;
            if (percent < 0) return std::filesystem::exists(note_path, missing);
            const auto size = std::filesystem::file_size(backup_path, missing);
            return !missing && size >= reached;
        });
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const auto log_after_kill = directory.read(source_log);
        const bool note_file_left = directory.read(note_file).has_value();
        std::cout << point << ": " << (killed ? "killed by SIGKILL" : "finished before the kill")
                  << (log_after_kill ? ", the log still there" : ", the log gone")
                  << (note_file_left ? ", the note file left" : "") << "\n";
        if (killed && log_after_kill) ++killed_mid_copy;
        if (note_file_left) ++with_note_file;
        if (log_after_kill) {
            EXPECT_TRUE(*log_after_kill == log) << point << ": the log changed";
        } else {
            EXPECT_TRUE(directory.read(backup_file) == earlier_backup + copy) << point;
        }

        const auto recovery = directory.run();
        EXPECT_EQ(recovery.exit_status, 0) << point;
        EXPECT_EQ(directory.read(source_log), std::nullopt) << point;
        const auto backup = directory.read(backup_file);
        ASSERT_TRUE(backup) << point;
        EXPECT_TRUE(*backup == earlier_backup + copy)
            << point << ": backup of " << backup->size()
            << " bytes is not the earlier text followed by exactly one copy";
        EXPECT_EQ(directory.names(), left_behind) << point;
    }
    EXPECT_GE(killed_mid_copy, 4) << "too few kills fell within the copy";
    EXPECT_GE(with_note_file, 4) << "too few kills left the note file";
}

struct step {
    std::string file;
    std::string call;
    std::string error;
    const std::string& message;
    // Where given, only the calls before the backup's last call of this
    // name are failed: the log's last reads check it once the copy is
    // noted whole, and a failed check keeps the log without undoing the
    // copy.
    std::string counted_until;
};

std::ostream& operator<<(std::ostream& out, const step& the_step) {
    return out << the_step.call << " of " << the_step.file;
}

class failing_steps : public testing::TestWithParam<step> {};

// A failure of each single read of the log and each write, flush and close
// of the backup, one after the other, as a clean run makes them.
TEST_P(failing_steps, each_keeps_the_log_and_the_earlier_backup) {
    SKIP_UNDER_WINE(
        "under Wine strace meets Wine's system calls, not kesta's: Wine writes "
        "files with pwrite64, and a failed close of its own descriptor does not"
        " reach kesta");
    const step& each = GetParam();
    const std::string log = multi_buffer_log();
    scratch reference;
    reference.write(source_log, log);
    reference.write(backup_file, earlier_backup);
    const bool bounded = !each.counted_until.empty();
    const std::string watched =
        "-P " + quoted(reference.path(each.file).string()) +
        (bounded ? " -P " + quoted(reference.path(backup_file).string()) : "");
    const auto clean = reference.run(reference.traced(watched + " -e trace=" + each.call +
                                                      (bounded ? "," + each.counted_until : "")));
    const int count = bounded ? calls_before_last(clean.trace, each.call, each.counted_until)
                              : calls_of(clean.trace)[each.call];
    ASSERT_GT(count, 0) << each.call << " of " << each.file << "\n" << clean.trace;

    for (int occurrence = 1; occurrence <= count; ++occurrence) {
        const std::string point =
            each.call + " #" + std::to_string(occurrence) + " of " + each.file;
        SCOPED_TRACE(point);
        scratch directory;
        directory.write(source_log, log);
        directory.write(backup_file, earlier_backup);
        const auto run = directory.run(
            directory.traced("-P " + quoted(directory.path(each.file).string()) +
                             " -e trace=" + each.call + " -e inject=" + each.call +
                             ":error=" + each.error + ":when=" + std::to_string(occurrence)));
        ASSERT_TRUE(run_support::was_injected(run.trace)) << point << ": nothing was injected\n";
        EXPECT_EQ(run.exit_status, 0) << point;
        EXPECT_EQ(run.console, expected::console(each.message)) << point;
        // Compared whole, not shown: the log is several buffers long.
        EXPECT_TRUE(directory.read(source_log) == log) << point << ": the log changed";
        EXPECT_EQ(directory.read(backup_file), earlier_backup) << point;
        EXPECT_EQ(directory.read(report), expected::header()) << point;
    }
}

INSTANTIATE_TEST_SUITE_P(
    steps, failing_steps,
    testing::Values(step{source_log, "pread64", "EIO", expected::error_reading, "fsync"},
                    step{backup_file, "write", "ENOSPC", expected::error_writing, ""},
                    step{backup_file, "fsync", "EIO", expected::error_writing, ""}),
    [](const testing::TestParamInfo<step>& info) {
        return case_name(info.param.call + " of " + info.param.file);
    });

// Each power-loss test whose parameter is backup_existed runs once with an
// earlier backup and once with none.
class power_loss : public testing::TestWithParam<bool> {};

std::string backup_before(const testing::TestParamInfo<bool>& info) {
    return info.param ? "earlier_backup" : "new_backup";
}

// Before the log is deleted, the note that its copy is whole is on disk
// and so is the directory entry of the backup, whether this run made the
// backup or an earlier one did (which may have been killed before its
// flush): a power loss cannot take the new entry or the note while the log
// is already gone.
TEST_P(power_loss, the_note_and_the_directory_are_flushed_before_the_log_goes) {
    SKIP_UNDER_WINE(
        "the Windows build has no directory flush to trace: NTFS journals "
        "the new entry; and Wine's volumes keep no note");
    const bool backup_existed = GetParam();
    const std::string what = backup_existed ? "earlier backup" : "new backup";
    scratch directory;
    directory.write(source_log, "log\r\n");
    if (backup_existed) directory.write(backup_file, earlier_backup);
    const auto run = directory.run(
        directory.traced("-e trace=openat,fsync,fsetxattr,unlink,unlinkat,renameat2"));
    EXPECT_EQ(run.console, expected::successful_run) << what;
    const auto removal = run.trace.find("renameat2(AT_FDCWD, \"QM.LOG\"");
    ASSERT_NE(removal, std::string::npos) << what << "\n" << run.trace;

    std::smatch match;
    const std::regex directory_flush(
        R"(openat\(AT_FDCWD, "\.", [^)]*O_DIRECTORY[^)]*\) = (\d+)\n\d+\s+fsync\((\d+)\)\s+= 0)");
    ASSERT_TRUE(std::regex_search(run.trace, match, directory_flush)) << what << run.trace;
    EXPECT_EQ(match[1], match[2]) << what;
    EXPECT_LT(static_cast<std::size_t>(match.position(0)), removal) << what;

    const std::regex complete_note(
        R"(fsetxattr\((\d+), "user\.kesta\.unfinished", "kesta-note 2 complete[^\n]*= 0\n\d+\s+fsync\((\d+)\)\s+= 0)");
    if (!std::regex_search(run.trace, match, complete_note)) {
        ASSERT_EQ(run.trace.find("fsetxattr("), std::string::npos) << what << run.trace;
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    }
    EXPECT_EQ(match[1], match[2]) << what;
    EXPECT_LT(static_cast<std::size_t>(match.position(0)), removal) << what;
}

INSTANTIATE_TEST_SUITE_P(backups, power_loss, testing::Bool(), backup_before);

// Were the note of an unfinished copy not on disk before the first byte is
// appended, a power cut could leave a piece of the copy and no note of it.
TEST(power_loss, the_unfinished_note_is_on_disk_before_the_first_append) {
    SKIP_UNDER_WINE("Wine's volumes keep no note, and strace sees Wine's calls");
    scratch directory;
    directory.write(source_log, "log\r\n");
    directory.write(backup_file, earlier_backup);
    const auto run = directory.run(directory.traced(
        "-P " + quoted(directory.path(backup_file).string()) + " -e trace=fsetxattr,fsync,write"));
    EXPECT_EQ(run.console, expected::successful_run);
    std::smatch match;
    const std::regex unfinished_note(
        R"(fsetxattr\((\d+), "user\.kesta\.unfinished", "kesta-note 2 unfinished[^\n]*= 0\n\d+\s+fsync\((\d+)\)\s+= 0\n)");
    if (!std::regex_search(run.trace, match, unfinished_note)) {
        ASSERT_EQ(run.trace.find("fsetxattr("), std::string::npos) << run.trace;
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    }
    EXPECT_EQ(match[1], match[2]);
    const auto first_append = run.trace.find("write(" + match[1].str() + ",");
    ASSERT_NE(first_append, std::string::npos) << run.trace;
    EXPECT_LT(static_cast<std::size_t>(match.position(0)), first_append) << run.trace;
}

// Where the backup's file system keeps no extended attributes, the note file
// holds the note: it is on disk, and so is its directory entry, before the
// first byte is appended to the backup, and the complete note is on disk
// before the log goes.
TEST_P(power_loss, the_note_file_and_its_entry_are_flushed_before_the_first_append) {
    SKIP_UNDER_WINE(
        "under Wine strace would meet Wine's own system calls, and the Windows "
        "build has no directory flush to trace");
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    const bool backup_existed = GetParam();
    const std::string what = backup_existed ? "earlier backup" : "new backup";
    directory.write(source_log, "log\r\n");
    if (backup_existed) directory.write(backup_file, earlier_backup);
    const auto run = directory.run(
        directory.with_every_process_examinable() + " " +
        directory.traced("-y -e trace=openat,pwrite64,write,fsync,unlink,unlinkat,renameat2"));
    EXPECT_EQ(run.console, expected::successful_run) << what;
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report})) << what;

    // Under -y every descriptor is shown with its path: "fsync(7</dir/QM1_LOG.NTE>)".
    const std::string on_note = "<" + directory.path(note_file).string() + ">";
    const std::string on_backup = "<" + directory.path(backup_file).string() + ">";
    std::vector<std::string> calls;
    std::istringstream lines(run.trace);
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    const auto find = [&calls](std::size_t from, const std::string& call, const std::string& on,
                               const std::string& text = "") {
        for (std::size_t index = from; index < calls.size(); ++index)
            if (calls[index].find(" " + call + "(") != std::string::npos &&
                calls[index].find(on) != std::string::npos &&
                calls[index].find(text) != std::string::npos)
                return std::optional(index);
        return std::optional<std::size_t>();
    };
    const std::string work = "<" + directory.work().string() + ">)";
    const auto first_note = find(0, "pwrite64", on_note, "kesta-note 2 unfinished");
    ASSERT_TRUE(first_note) << what << ": no note file was written\n" << run.trace;
    const auto note_flush = find(*first_note, "fsync", on_note);
    ASSERT_TRUE(note_flush) << what << ": the note file is not flushed\n" << run.trace;
    const auto entry_flush = find(*note_flush, "fsync", work);
    ASSERT_TRUE(entry_flush) << what << ": the directory is not flushed\n" << run.trace;
    const auto first_append = find(0, "write", on_backup);
    ASSERT_TRUE(first_append) << what << run.trace;
    EXPECT_LT(*entry_flush, *first_append) << what << run.trace;

    const auto complete_note = find(*first_append, "pwrite64", on_note, "kesta-note 2 complete");
    ASSERT_TRUE(complete_note) << what << run.trace;
    const auto complete_flush = find(*complete_note, "fsync", on_note);
    const auto removal = find(0, "renameat2", "\"QM.LOG\"");
    ASSERT_TRUE(complete_flush && removal) << what << run.trace;
    EXPECT_LT(*complete_flush, *removal) << what << run.trace;
}

// The report's row would otherwise be lost in a power cut long after the
// run, while the log it tells of is already gone.
TEST(power_loss, the_report_row_is_flushed_before_the_log_goes) {
    SKIP_UNDER_WINE(
        "under Wine the wineserver deletes the file, so no unlink of QM.LOG "
        "appears in kesta's trace");
    scratch directory;
    directory.write(source_log, "log\r\n");
    const auto run =
        directory.run(directory.traced("-y -e trace=write,fsync,unlink,unlinkat,renameat2"));
    EXPECT_EQ(run.console, expected::successful_run);
    // Under -y every descriptor is shown with its path: "write(4</dir/QM1_LOG.LOG>, ...".
    const std::string on_report = "<" + directory.path(report).string() + ">";
    std::vector<std::string> calls;
    std::istringstream lines(run.trace);
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    const auto is = [&calls](std::size_t index, const std::string& call, const std::string& on) {
        return calls[index].find(call + "(") != std::string::npos &&
               calls[index].find(on) != std::string::npos;
    };
    std::optional<std::size_t> last_write, flush, removal;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        if (is(index, "write", on_report)) last_write = index;
        if (is(index, "renameat2", "\"QM.LOG\"")) removal = index;
    }
    ASSERT_TRUE(last_write && removal) << run.trace;
    for (std::size_t index = *last_write; index < calls.size() && !flush; ++index)
        if (is(index, "fsync", on_report)) flush = index;
    ASSERT_TRUE(flush) << "the report is not flushed after its last write\n" << run.trace;
    EXPECT_LT(*flush, *removal) << run.trace;
}

TEST(concurrent_runs, leave_exactly_one_copy) {
    const std::string log = run_support::concurrent_log();
    scratch directory;
    directory.write(source_log, log);
    const std::string work = quoted(directory.work().string());
    const std::string outputs = quoted(directory.work().parent_path().string());
    ASSERT_EQ(run_support::shell("cd " + work + " && for run in 1 2 3 4 5; do " +
                                 run_support::kesta_command() + " > " + outputs +
                                 "/console.$run & done; wait"),
              0);
    EXPECT_TRUE(directory.read(backup_file) == model_copy(log)) << "not exactly one copy";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    std::vector<std::filesystem::path> consoles;
    for (int run = 1; run <= 5; ++run)
        consoles.push_back(directory.work().parent_path() / ("console." + std::to_string(run)));
    EXPECT_EQ(run_support::count_holding(consoles, expected::successful_run), 1);
    EXPECT_EQ(run_support::count_holding(consoles, expected::console(expected::not_available)), 4);
}

// While another run holds the directory, a second run waits and does
// nothing: the first is held in its flush by a tracer, and the second, begun
// meanwhile, is still waiting when the first is let go.
TEST(concurrent_runs, a_second_run_waits_for_the_first) {
    SKIP_UNDER_WINE("under Wine the tracer would hold Wine's own flushes, not kesta's");
    scratch directory;
    directory.write(source_log, "log\r\n");
    const std::string work = quoted(directory.work().string());
    const std::string outputs = quoted(directory.work().parent_path().string());
    const std::string script =
        "cd " + work + "\n" +
        directory.traced("-P " + quoted(directory.path(backup_file).string()) +
                         " -e trace=fsync -e inject=fsync:delay_enter=2000000:when=1") +
        " " + run_support::kesta_command() + " > " + outputs + "/console.first &\n" +
        "first=$!\n"
        "sleep 0.5\n" +
        run_support::kesta_command() + " > " + outputs + "/console.second &\n" +
        "second=$!\n"
        "sleep 0.5\n"
        "kill -0 $second 2>/dev/null; waiting=$?\n"
        "wait $first && wait $second && exit $waiting\n";
    EXPECT_EQ(run_support::shell("timeout 60 bash -c " + quoted(script)), 0)
        << "the second run did not wait";
    EXPECT_EQ(directory.read(backup_file), "log\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_EQ(run_support::file_text(directory.work().parent_path() / "console.first"),
              expected::successful_run);
    EXPECT_EQ(run_support::file_text(directory.work().parent_path() / "console.second"),
              expected::console(expected::not_available));
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// Text appended while the run waits in its flush is copied before the log
// is deleted.
TEST(growing_log, text_arriving_during_the_copy_is_kept) {
    SKIP_UNDER_WINE(
        "the delay goes into the backup's second flush, and under Wine, whose "
        "volumes keep no note of an unfinished append, a run flushes the backup"
        " once");
    scratch directory;
    directory.write(source_log, "first\r\n");
    const std::string work = quoted(directory.work().string());
    const std::string backup_path = quoted(directory.path(backup_file).string());
    const std::string script = "cd " + work + " && (" + directory.traced("-P " + backup_path) +
                               " -e trace=fsync -e inject=fsync:delay_enter=3000000:when=2 " +
                               run_support::kesta_command() +
                               // The first text is in the backup just before the delayed flush.
                               " > /dev/null) & until [ \"$(stat -c %s " + backup_path +
                               " 2>/dev/null)\" = 7 ]; do sleep 0.01; done; sleep 0.2; " +
                               "printf 'late\\n' >> " + work + "/QM.LOG; wait";
    ASSERT_EQ(run_support::shell("timeout 60 bash -c " + quoted(script)), 0);
    const std::string trace_text = run_support::file_text(directory.trace_path());
    ASSERT_TRUE(run_support::was_delayed(trace_text));
    EXPECT_EQ(directory.read(backup_file), "first\r\nlate\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

TEST(odd_files, a_directory_where_no_file_can_be_made_is_a_backup_that_cannot_be_opened) {
    scratch directory;
    if (!directory.mount_small_disk("1m")) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    directory.write(source_log, "log\r\n");
    ASSERT_EQ(run_support::shell("mount -o remount,ro " + quoted(directory.work().string())), 0);
    const auto run = directory.run();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::console(expected::error_opening));
    EXPECT_EQ(directory.read(source_log), "log\r\n");
    EXPECT_EQ(directory.names(), std::vector<std::string>{source_log});
}

std::string tail_of(const std::filesystem::path& file, std::size_t length) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(-static_cast<std::streamoff>(length), std::ios::end);
    std::string tail(length, '\0');
    in.read(tail.data(), static_cast<std::streamsize>(length));
    return tail;
}

void make_sparse(const std::filesystem::path& file, std::uint64_t hole, const std::string& text) {
    std::filesystem::resize_file(file, hole);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

constexpr std::uint64_t beyond_4_gib = (std::uint64_t{1} << 32) + 12345;

// A backup past 4 GiB is cut back to its exact length and appended to at
// its exact end.
TEST(large_files, a_backup_beyond_4_gib_is_cut_back_and_appended_exactly) {
    SKIP_UNDER_WINE(
        "under Wine strace injects into Wine's system calls, not kesta's: Wine "
        "writes files with pwrite64");
    scratch directory;
    directory.write(backup_file, "");
    make_sparse(directory.path(backup_file), beyond_4_gib, "end of earlier\r\n");
    const std::uint64_t earlier = beyond_4_gib + 16;
    directory.write(source_log, "new text\n");

    const auto failed =
        directory.run(directory.traced("-P " + quoted(directory.path(backup_file).string()) +
                                       " -e trace=write -e inject=write:error=ENOSPC:when=1"));
    ASSERT_TRUE(run_support::was_injected(failed.trace));
    EXPECT_EQ(failed.console, expected::console(expected::error_writing));
    EXPECT_EQ(std::filesystem::file_size(directory.path(backup_file)), earlier);

    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(std::filesystem::file_size(directory.path(backup_file)), earlier + 10);
    EXPECT_EQ(tail_of(directory.path(backup_file), 26), "end of earlier\r\nnew text\r\n");
}

// A log past 4 GiB (NULs, then text) is copied whole; it needs 4 GiB of
// real disk space for the backup.
TEST(large_files, a_log_beyond_4_gib_is_copied_whole) {
    scratch directory;
    struct statvfs disk {};
    ASSERT_EQ(statvfs(directory.work().c_str(), &disk), 0);
    if (disk.f_bavail * disk.f_frsize < 3 * beyond_4_gib)
        GTEST_SKIP() << "needs about 13 GiB of free disk space";
    directory.write(source_log, "");
    make_sparse(directory.path(source_log), beyond_4_gib, "last line\n");
    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(std::filesystem::file_size(directory.path(backup_file)), beyond_4_gib + 11);
    EXPECT_EQ(tail_of(directory.path(backup_file), 13), std::string(2, '\0') + "last line\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

}  // namespace
