// Runs that take turns at one directory or one backup: a run waiting for
// another leaves alone what the one at work holds (the log, the backup, the
// report), and a refused lock stops a run rather than let two write at once.
// Runs are held at one system call by strace while another comes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;
using namespace run_support::file_names;

// A refused backup lock (ENOLCK) keeps two directories sharing one backup from writing it.
TEST(run_turns, a_failed_backup_lock_leaves_the_backup_alone) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch reference;
    reference.write(source_log, "log\r\n");
    reference.write(backup_file, expected::earlier_backup);
    const auto clean = reference.run(
        reference.traced("-P " + quoted(reference.path(backup_file).string()) + " -e trace=fcntl"));
    const int lock_call = run_support::occurrence_of(clean.trace, "fcntl", "F_OFD_SETLK");
    ASSERT_GT(lock_call, 0) << "the backup is not locked with F_OFD_SETLK\n" << clean.trace;

    scratch directory;
    const std::filesystem::path second = directory.work().parent_path() / "second";
    std::filesystem::create_directory(second);
    const std::string first_log = run_support::concurrent_log();
    // A second log, unlike the first in every line.
    const std::string second_log =
        run_support::log_of_size(8'000'000, "other directory's line ", "\n");
    directory.write(source_log, first_log);
    directory.write(backup_file, expected::earlier_backup);
    std::filesystem::create_hard_link(directory.path(backup_file), second / backup_file);
    {
        std::ofstream out(second / source_log, std::ios::binary);
        out << second_log;
    }
    const std::string outputs = directory.work().parent_path().string();
    const auto refused_lock = [&](const std::filesystem::path& work, const std::string& name) {
        return "cd " + quoted(work.string()) + " && strace -f -qq -o " +
               quoted(outputs + "/trace." + name) + " -P " + quoted((work / backup_file).string()) +
               " -e trace=fcntl -e inject=fcntl:error=ENOLCK:when=" + std::to_string(lock_call) +
               " " + run_support::kesta_command() + " > " + quoted(outputs + "/console." + name) +
               " </dev/null";
    };
    ASSERT_EQ(run_support::shell("timeout 300 bash -c " +
                                 quoted("(" + refused_lock(directory.work(), "first") +
                                        ") & first=$!; (" + refused_lock(second, "second") +
                                        ") & second=$!; wait $first && wait $second")),
              0);
    for (const std::string name : {"first", "second"}) {
        const std::string trace = run_support::console_beside(directory, "trace." + name);
        EXPECT_TRUE(std::regex_search(trace, std::regex(R"(F_OFD_SETLK.*ENOLCK.*\(INJECTED\))")))
            << name << ": the lock was not refused\n"
            << trace;
        EXPECT_EQ(run_support::console_beside(directory, "console." + name),
                  expected::console(expected::error_opening))
            << name;
    }
    EXPECT_TRUE(directory.read(backup_file) == expected::earlier_backup)
        << "the backup was written";
    EXPECT_TRUE(directory.read(source_log) == first_log);
    EXPECT_TRUE(run_support::file_text(second / source_log) == second_log);
}

// Runs kesta, held in its first flush while a second run starts beside it:
// the first backs the log up, and the second, finding it at work, says that
// the backup is not available.
void run_beside_a_waiting_run(const scratch& directory) {
    const auto run = directory.run(directory.while_held(
        "fsync", 1, run_support::kesta_command() + " > ../console.second </dev/null"));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(run_support::console_beside(directory, "console.second"),
              expected::console(expected::not_available));
}

// A run waiting for the backup lock has not opened the log, so the run at work can delete it.
TEST(run_turns, a_run_waiting_for_the_backup_does_not_hold_the_log_open) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    if (!run_support::leases_work_in(directory))
        GTEST_SKIP() << "this file system grants no write lease, so a log held open is not seen";
    // A report that is a directory cannot be locked, so the directory lock
    // does not hold the second run back.
    std::filesystem::create_directory(directory.path(report));
    directory.write(source_log, "log\r\n");
    ASSERT_NO_FATAL_FAILURE(run_beside_a_waiting_run(directory));
    EXPECT_EQ(directory.read(backup_file), "log\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// A run without a log removes the empty backup only while no other run can append to it.
TEST(run_turns, a_run_without_a_log_removes_no_backup_another_run_appends_to) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    // On a ramfs no lease on the backup stands in for the directory lock.
    MOUNT_RAMFS_OR_SKIP(directory);
    // The first run, without a log, is held in its removal of the empty
    // backup while the second one starts with a log.
    // Without a lease, an empty backup goes only where every process's open
    // files can be examined.
    const auto run =
        directory.run(directory.with_every_process_examinable() + " " +
                      run_support::held_on(directory, backup_file, "unlink", 1,
                                           "echo log > QM.LOG && " + run_support::kesta_command() +
                                               " > ../console.second </dev/null"));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    EXPECT_EQ(run_support::console_beside(directory, "console.second"), expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "log\r\n") << "the log's text is lost";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// A run waiting for the directory does not rewrite the report the run at work writes its row to.
TEST(run_turns, a_run_waiting_for_the_directory_leaves_the_report_alone) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    directory.write(source_log, "log\r\n");
    ASSERT_NO_FATAL_FAILURE(run_beside_a_waiting_run(directory));
    // The second run found no log: its report is the header alone.
    EXPECT_EQ(directory.read(report), expected::header())
        << "the report is " << directory.read(report).value_or("").size() << " bytes";
    EXPECT_EQ(directory.read(backup_file), "log\r\n");
}

}  // namespace
