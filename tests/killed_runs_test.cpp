// What a run promises when it is killed at any step of its work: no text
// of the log is lost and no half copy stays in the backup.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::calls_of;
using run_support::scratch;

using namespace run_support::file_names;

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
    std::string log = run_support::multi_buffer_log().substr(0, 600'000);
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
    std::string only_own_files = "-P . -P " + run_support::quoted(directory.work().string());
    for (const std::string& name : {source_log, backup_file, report, note_file})
        only_own_files +=
            " -P " + name + " -P " + run_support::quoted(directory.path(name).string());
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

using table_cases::operator<<;

void sweep_kills(sweep_disk disk, const sweep_case& each) {
    const std::vector<std::string> left_behind{backup_file, report};
    const std::string log = each.make_log();
    const std::string copy = model_copy(log);

    scratch reference;
    if (!put_on(reference, disk)) GTEST_SKIP() << "cannot mount a ramfs here (needs root)";
    reference.write(source_log, log);
    reference.write(backup_file, expected::earlier_backup);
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
            directory.write(backup_file, expected::earlier_backup);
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
                EXPECT_TRUE(backup_after_kill == expected::earlier_backup + copy)
                    << point << ": the log is gone, but not wholly at the end of the backup";
            }

            const auto recovery = directory.run(sweep_prefix(directory, disk));
            EXPECT_EQ(recovery.exit_status, 0) << point;
            EXPECT_FALSE(directory.read(source_log).has_value()) << point << ": the log stays";
            const auto backup = directory.read(backup_file);
            ASSERT_TRUE(backup) << point;
            if (*backup == expected::earlier_backup + copy + copy) {
                ++duplicated;
                duplicated_at += " " + point;
            }
            EXPECT_TRUE(*backup == expected::earlier_backup + copy)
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

INSTANTIATE_TEST_SUITE_P(
    logs, killed_runs,
    testing::Values(sweep_case{"a log several buffers long", run_support::multi_buffer_log},
                    sweep_case{"a log whose text a Ctrl-Z ends well before its end",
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
        directory.write(backup_file, expected::earlier_backup);
        const std::uint64_t reached = expected::earlier_backup.size() +
                                      std::max<std::uint64_t>(1, copy.size() * percent / 100);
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
            EXPECT_TRUE(directory.read(backup_file) == expected::earlier_backup + copy) << point;
        }

        const auto recovery = directory.run();
        EXPECT_EQ(recovery.exit_status, 0) << point;
        EXPECT_EQ(directory.read(source_log), std::nullopt) << point;
        const auto backup = directory.read(backup_file);
        ASSERT_TRUE(backup) << point;
        EXPECT_TRUE(*backup == expected::earlier_backup + copy)
            << point << ": backup of " << backup->size()
            << " bytes is not the earlier text followed by exactly one copy";
        EXPECT_EQ(directory.names(), left_behind) << point;
    }
    EXPECT_GE(killed_mid_copy, 4) << "too few kills fell within the copy";
    EXPECT_GE(with_note_file, 4) << "too few kills left the note file";
}

}  // namespace
