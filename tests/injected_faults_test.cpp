// Runs in which strace injects read, write, flush, close and lease errors
// under kesta. The log must stay, the backup must return to its earlier
// length, and the run must still end on the farewell screen with status 0.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

// A log larger than one copy buffer, so a failure can strike mid-copy.
std::string large_log() { return run_support::log_of_size(3'000'000, "line ", " of the log\n"); }

struct injection_case {
    const char* what;
    const char* traced_file;  // the file strace watches
    const char* injection;
    const std::string& message;
};

using table_cases::operator<<;

class injected_faults : public testing::TestWithParam<injection_case> {};

// Each fault is injected by strace on one file; the trace must show that
// the call was really failed.
TEST_P(injected_faults, keep_the_log_and_the_earlier_backup) {
    SKIP_UNDER_WINE(
        "under Wine strace meets Wine's system calls, not kesta's: Wine writes "
        "files with pwrite64, and a failed close of its own descriptor does not"
        " reach kesta");
    const injection_case& each = GetParam();
    const std::string log = large_log();
    scratch directory;
    directory.write(source_log, log);
    directory.write(backup_file, "earlier backup\r\n");
    const std::string watched = directory.path(each.traced_file).string();
    auto run =
        directory.run(directory.traced("-P " + quoted(watched) + " -e inject=" + each.injection));
    ASSERT_TRUE(run_support::was_injected(run.trace)) << each.what << ": no fault was injected\n";
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::console(each.message)) << each.what;
    // Compared whole, not shown: the log is some megabytes long.
    EXPECT_TRUE(directory.read(source_log) == log) << each.what << ": the log changed";
    EXPECT_EQ(directory.read(backup_file), "earlier backup\r\n") << each.what;
    EXPECT_EQ(directory.read(report), expected::header()) << each.what;
}

INSTANTIATE_TEST_SUITE_P(
    faults, injected_faults,
    testing::ValuesIn(std::vector<injection_case>{
        {"second read of the log", "QM.LOG", "pread64:error=EIO:when=2", expected::error_reading},
        {"first read of the log", "QM.LOG", "pread64:error=EIO:when=1", expected::error_reading},
        {"first write of the backup", "QM1_LOG.001", "write:error=ENOSPC:when=1",
         expected::error_writing},
        {"third write of the backup", "QM1_LOG.001", "write:error=ENOSPC:when=3",
         expected::error_writing},
        {"write of the backup cut short then failed", "QM1_LOG.001", "write:error=EIO:when=2+",
         expected::error_writing},
        {"flush of the backup", "QM1_LOG.001", "fsync:error=EIO", expected::error_writing},
    }),
    named_by_what());

// Text that something else put at the end of the backup while the copy was
// made (a program that takes no lock) is never cut off with a failed copy:
// the backup then keeps everything, and the next run copies the log again.
TEST(injected_faults, a_failed_copy_cuts_nothing_that_another_wrote) {
    SKIP_UNDER_WINE("under Wine strace meets Wine's system calls, not kesta's");
    const std::string log = large_log();
    const std::string foreign = "written by another program\r\n";
    scratch directory;
    directory.write(source_log, log);
    directory.write(backup_file, "earlier backup\r\n");
    // The copy's flush (the backup's second, after the note's) waits, then fails.
    const auto run = directory.run(directory.while_held(
        "fsync", 2, "printf 'written by another program\\r\\n' >> " + backup_file, ":error=EIO"));
    ASSERT_TRUE(run_support::was_injected(run.trace)) << "no fault was injected";
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(directory.read(source_log), log);
    const auto after_failure = directory.read(backup_file);
    ASSERT_TRUE(after_failure.has_value());
    EXPECT_TRUE(after_failure->ends_with(foreign)) << "the other program's text was cut off";

    auto clean = directory.run();
    EXPECT_EQ(clean.console, expected::successful_run);
    const auto backup_text = directory.read(backup_file);
    ASSERT_TRUE(backup_text.has_value());
    EXPECT_NE(backup_text->find(foreign), std::string::npos);
    EXPECT_TRUE(backup_text->ends_with(model_copy(log))) << "the log is not whole at the end";
}

// A backup name that is missing each time it is opened and there each time
// it is made, as when another program keeps making and removing it, is tried
// a few times, not without end: the run ends with "Error opening".
TEST(injected_faults, a_backup_that_keeps_vanishing_is_tried_a_few_times) {
    SKIP_UNDER_WINE("under Wine strace meets Wine's system calls, not kesta's");
    scratch directory;
    directory.write(source_log, "log\r\n");
    directory.write(backup_file, "earlier backup\r\n");
    // Every other open of the backup, the one without O_CREAT, finds no file;
    // the one that would make it finds it there.
    const auto run =
        directory.run("timeout 30 " +
                      directory.traced("-P " + backup_file +
                                       " -e trace=openat -e inject=openat:error=ENOENT:when=1+2"));
    EXPECT_EQ(run.exit_status, 0) << "124: the run did not end";
    ASSERT_TRUE(run_support::was_injected(run.trace));
    EXPECT_EQ(run.console, expected::console(expected::error_opening));
    EXPECT_EQ(directory.read(source_log), "log\r\n");
    EXPECT_EQ(directory.read(backup_file), "earlier backup\r\n");
}

// A lease refused because another program has the log open for a moment,
// as a logger that opens it for each line does, is asked for again.
TEST(injected_faults, a_lease_refused_for_a_moment_is_asked_for_again) {
    SKIP_UNDER_WINE("under Wine strace meets Wine's system calls, not kesta's");
    scratch directory;
    directory.write(source_log, "log\r\n");
    // Which of the run's fcntl calls on the log asks for the lease.
    const auto reference = directory.run(
        directory.traced("-P " + quoted(directory.path(source_log).string()) + " -e trace=fcntl"));
    ASSERT_EQ(reference.console, expected::successful_run);
    int lease_call = 0;
    int fcntl_calls = 0;
    std::istringstream lines(reference.trace);
    for (std::string line; std::getline(lines, line) && lease_call == 0;) {
        if (line.find("fcntl(") == std::string::npos) continue;
        ++fcntl_calls;
        if (line.find("F_SETLEASE, F_WRLCK") != std::string::npos) lease_call = fcntl_calls;
    }
    ASSERT_GT(lease_call, 0) << reference.trace;

    directory.write(source_log, "log\r\n");
    std::filesystem::remove(directory.path(backup_file));
    const std::string refusals = std::to_string(lease_call) + ".." + std::to_string(lease_call + 4);
    const auto run = directory.run(
        directory.traced("-P " + quoted(directory.path(source_log).string()) +
                         " -e trace=fcntl -e inject=fcntl:error=EAGAIN:when=" + refusals));
    const std::regex refused(R"(F_SETLEASE, F_WRLCK\)\s+= -1 EAGAIN[^\n]*\(INJECTED\))");
    ASSERT_EQ(std::distance(std::sregex_iterator(run.trace.begin(), run.trace.end(), refused),
                            std::sregex_iterator()),
              5)
        << "the lease was not refused five times\n"
        << run.trace;
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_EQ(directory.read(backup_file), "log\r\n");
}

// The backup is closed only after the log is deleted: by then its copy is on
// disk and noted as whole, so a failed close has nothing left to lose.
TEST(injected_faults, a_failed_close_of_the_backup_after_the_copy_loses_nothing) {
    SKIP_UNDER_WINE("under Wine a failed close of Wine's own descriptor does not reach kesta");
    const std::string log = large_log();
    scratch directory;
    directory.write(source_log, log);
    directory.write(backup_file, "earlier backup\r\n");
    auto run = directory.run(directory.traced("-P " + quoted(directory.path(backup_file).string()) +
                                              " -e trace=close -e inject=close:error=EIO:when=1"));
    ASSERT_TRUE(run_support::was_injected(run.trace));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_TRUE(directory.read(backup_file) == "earlier backup\r\n" + model_copy(log))
        << "not exactly one copy after the earlier backup";
}

// The early write-back that a long copy starts on the way is checked like
// the final flush.
TEST(injected_faults, a_failed_early_write_back_keeps_the_log) {
    SKIP_UNDER_WINE("under Wine strace meets Wine's system calls, not kesta's");
    const std::string log = run_support::log_of_size(12'000'000, "line ", "\r\n");
    scratch directory;
    directory.write(source_log, log);
    directory.write(backup_file, "earlier backup\r\n");
    auto run = directory.run(
        directory.traced("-e trace=sync_file_range -e inject=sync_file_range:error=EIO:when=1"));
    ASSERT_TRUE(run_support::was_injected(run.trace));
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(directory.read(source_log), log);
    EXPECT_EQ(directory.read(backup_file), "earlier backup\r\n");
}

// The log is deleted only after its copy has been flushed to disk.
TEST(injected_faults, the_log_is_deleted_after_the_flush) {
    SKIP_UNDER_WINE(
        "under Wine the wineserver deletes the file, so no unlink of QM.LOG "
        "appears in kesta's trace");
    scratch directory;
    directory.write(source_log, "flushed first\r\n");
    auto run =
        directory.run(directory.traced("-e trace=fsync,fdatasync,unlink,unlinkat,renameat2"));
    const auto flush = run.trace.find("fsync(");
    const auto removal = run.trace.find("QM.LOG");
    ASSERT_NE(flush, std::string::npos) << run.trace;
    ASSERT_NE(removal, std::string::npos) << run.trace;
    EXPECT_LT(flush, removal) << run.trace;
    EXPECT_EQ(run.console, expected::successful_run);
}

}  // namespace
