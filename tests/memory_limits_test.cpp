// Memory that runs out never ends a run that has touched a file: the log
// stays in one place, whole.
#include <gtest/gtest.h>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::numbered_log;
using run_support::scratch;

using namespace run_support::file_names;

// A sweep of address space limits: under each, either the program cannot
// start at all and touches nothing, or it runs to its farewell and leaves
// the log in one place, whole: in the log or once at the end of the backup.
// Memory that runs out on the way is a failed write, never an abort that
// leaves a note or a piece of a copy behind.
TEST(memory_limits, never_end_a_run_that_touched_a_file) {
    SKIP_UNDER_WINE("Wine needs far more memory than kesta");
    if (run_support::shell("command -v prlimit > /dev/null") != 0)
        GTEST_SKIP() << "prlimit (util-linux) is missing";
    // A sanitized build reserves far more address space than the sweep
    // leaves, and cannot start under any of its limits.
    if (run_support::shell("prlimit --as=" + std::to_string(8000 * 1024) + " -- " +
                           run_support::kesta_command() + " --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this build of kesta cannot start in 8 MB of address space";
    const std::string log = numbered_log(20000);
    int completed = 0;
    int refused = 0;
    for (int kib = 5000; kib <= 8000; kib += 100) {
        SCOPED_TRACE("address space limit " + std::to_string(kib) + " KiB");
        scratch directory;
        directory.write(source_log, log);
        directory.write(backup_file, expected::earlier_backup);
        const auto run =
            directory.run("prlimit --as=" + std::to_string(kib * 1024) + " --", "", "");
        const std::vector<std::string> names = directory.names();
        if (run.exit_status != 0) {
            // The dynamic loader or the C++ runtime could not start: nothing
            // of the run's happened.
            EXPECT_EQ(names, (std::vector<std::string>{source_log, backup_file}));
            EXPECT_EQ(directory.read(backup_file), expected::earlier_backup);
            continue;
        }
        EXPECT_NE(run.console.find("Thanks for using KESTA V.100 log backup"), std::string::npos);
        EXPECT_EQ(std::count(names.begin(), names.end(), note_file), 0);
        const auto backup = directory.read(backup_file);
        if (directory.read(source_log)) {
            ++refused;
            EXPECT_EQ(directory.read(source_log), log);
            EXPECT_EQ(backup, expected::earlier_backup);
            EXPECT_NE(run.errors.find("Error writing"), std::string::npos) << run.errors;
        } else {
            ++completed;
            EXPECT_EQ(backup, expected::earlier_backup + model_copy(log));
        }
    }
    EXPECT_GT(completed, 0) << "no limit in the sweep let a run finish";
    EXPECT_GT(refused, 0) << "no limit in the sweep made memory run out during a run";
}

}  // namespace
