// The rounds in which text that arrives is copied before the log is held
// are few, and the last copies under the hold: a logger that opens the log
// for each line, about every millisecond, cannot keep it from going.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// On a tmpfs, whose flushes take no time, each run is slowed by strace in
// the note of the copy before the rounds and in those of the rounds but the
// last, so that the logger has written again by every round; the last
// round's copy under the hold is not slowed. A run keeps the log only where
// the logger's open came while the log was held, which breaks the lease;
// every other run deletes it. Once the logger stops, every line it wrote is
// in the backup once.
TEST(hold_rounds, end_in_the_deletion_of_a_log_opened_for_each_line) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    if (!directory.mount_small_disk("64m"))
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    if (!run_support::leases_work_in(directory)) GTEST_SKIP() << "this tmpfs grants no write lease";
    directory.write(source_log, "");
    const std::filesystem::path beside = directory.work().parent_path();
    const std::string logger =
        "cd " + run_support::quoted(directory.work().string()) +
        " && i=0; while [ ! -e ../stop ]; do echo \"line $i\" >> QM.LOG; i=$((i+1)); "
        "sleep 0.001; done; echo $i > ../logger.count";
    ASSERT_EQ(
        run_support::shell("(timeout 120 bash -c " + run_support::quoted(logger) + ") & sleep 0.1"),
        0);
    const std::string stop_logger = "touch " + run_support::quoted((beside / "stop").string());
    run_support::undo_list undo;
    undo.add(stop_logger);

    const auto seed = static_cast<unsigned int>(::testing::UnitTest::GetInstance()->random_seed());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delays(4000, 8000);
    int deleted = 0;
    int broken_leases = 0;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        const int delay = delays(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + " (--gtest_random_seed), run " +
                     std::to_string(attempt) + ", notes slowed by " + std::to_string(delay) +
                     " us");
        // The first note is the unfinished one, the second the complete one
        // of the copy; the third to sixth are those of the first four rounds.
        const auto run = directory.run(directory.traced(
            "--seccomp-bpf -P " + run_support::quoted(directory.path(backup_file).string()) +
            " -e trace=fsetxattr,fcntl -e inject=fsetxattr:delay_enter=" + std::to_string(delay) +
            ":when=2..6"));
        std::size_t slowed = 0;
        for (std::size_t at = 0; (at = run.trace.find("(DELAYED)", at)) != std::string::npos; ++at)
            ++slowed;
        if (slowed == 0 && attempt == 1)
            GTEST_SKIP() << "the note is not kept in the backup's extended attributes here\n"
                         << run.trace;
        ASSERT_GT(slowed, 0u) << "the notes were not slowed\n" << run.trace;
        if (run.console == expected::successful_run) {
            ++deleted;
            continue;
        }
        EXPECT_EQ(run.console, expected::console(expected::backed_up + expected::not_removed));
        const bool lease_broken =
            run.trace.find("SIGIO") != std::string::npos ||
            run.trace.find("F_GETLEASE) = 0 (F_RDLCK)") != std::string::npos ||
            run.trace.find("(F_UNLCK)") != std::string::npos;
        EXPECT_TRUE(lease_broken) << "the log was kept though no open came while it was held: "
                                     "the rounds ran out\n"
                                  << run.trace;
        if (lease_broken) ++broken_leases;
    }
    ASSERT_EQ(run_support::shell(stop_logger + " && while [ ! -e " +
                                 run_support::quoted((beside / "logger.count").string()) +
                                 " ]; do sleep 0.01; done"),
              0);
    EXPECT_GT(deleted, 0) << broken_leases << " runs kept the log";
    const auto last = directory.run();
    EXPECT_EQ(last.console, expected::successful_run);
    const int count = std::stoi(run_support::file_text(beside / "logger.count"));
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    for (const int number : run_support::numbered_lines(directory.read(backup_file).value_or("")))
        if (number >= 0 && number < count) ++seen[static_cast<std::size_t>(number)];
    for (int line = 0; line < count; ++line)
        ASSERT_EQ(seen[static_cast<std::size_t>(line)], 1) << "line " << line << " of " << count;
}

}  // namespace
